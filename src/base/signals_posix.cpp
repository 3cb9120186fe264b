#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/signals.hpp"

namespace tw {

namespace {
// The handler may only do async-signal-safe things, so it writes one byte
// into a pipe and a thread does the cancelling.
int gPipe[2] = {-1, -1};

extern "C" void onSignal(int) {
  int saved = errno;
  char b = 's';
  [[maybe_unused]] auto n = ::write(gPipe[1], &b, 1);
  errno = saved;
}
}  // namespace

struct InterruptWatch::Impl {
  struct sigaction oldInt {};
  struct sigaction oldTerm {};
  std::jthread watcher;
};

InterruptWatch::InterruptWatch(const Context& parent) : impl_(std::make_unique<Impl>()) {
  auto [ctx, cancel] = withCancel(parent);
  ctx_ = ctx;
  cancel_ = cancel;
  if (gPipe[0] < 0) {
    if (::pipe(gPipe) != 0) return;
    ::fcntl(gPipe[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(gPipe[1], F_SETFD, FD_CLOEXEC);
    ::fcntl(gPipe[1], F_SETFL, O_NONBLOCK);
  }
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, &impl_->oldInt);
  ::sigaction(SIGTERM, &sa, &impl_->oldTerm);
  impl_->watcher = std::jthread([c = cancel_] {
    for (;;) {
      char b;
      ssize_t n = ::read(gPipe[0], &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || b == 'q') return;
      c();
    }
  });
}

InterruptWatch::~InterruptWatch() {
  ::sigaction(SIGINT, &impl_->oldInt, nullptr);
  ::sigaction(SIGTERM, &impl_->oldTerm, nullptr);
  if (impl_->watcher.joinable()) {
    char b = 'q';
    [[maybe_unused]] auto n = ::write(gPipe[1], &b, 1);
    impl_->watcher.join();
  }
  cancel_();
}

}  // namespace tw
