#include <windows.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/handle_windows.hpp"
#include "base/signals.hpp"

namespace tw {

namespace {
// The console handler runs on a thread that the system starts for each
// event. It only flips Win32 events: the watch's own thread does the
// cancelling. Code of the C++ runtime that asks for the current thread (a
// context's cancel does) adopts that foreign thread into the threads
// library, whose clean-up at the thread's end can hang while it holds the
// loader lock; every other thread's start and end then waits for ever.
std::atomic<bool> gWatching{false};
HANDLE gInterrupted = nullptr;  // auto-reset: one cancel per event
// Set while no watch is running. One process-wide event: a console handler
// thread may still wait on it after the watch that it belonged to ended.
HANDLE gStopped = nullptr;

void createEvents() {
  static std::once_flag once;
  std::call_once(once, [] {
    gInterrupted = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    gStopped = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  });
}

BOOL WINAPI onConsoleEvent(DWORD type) {
  if (!gWatching.load()) return FALSE;
  SetEvent(gInterrupted);
  switch (type) {
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // Windows ends the process as soon as this handler returns: give the
      // agent the time to shut down cleanly (the system allows a few
      // seconds before it forces the end anyway).
      WaitForSingleObject(gStopped, 4500);
      return TRUE;
    default:
      return TRUE;
  }
}
}  // namespace

struct InterruptWatch::Impl {
  UniqueHandle quit;
  std::thread watcher;
};

InterruptWatch::InterruptWatch(const Context& parent) : impl_(std::make_unique<Impl>()) {
  auto [ctx, cancel] = withCancel(parent);
  ctx_ = ctx;
  cancel_ = cancel;
  createEvents();
  ResetEvent(gInterrupted);
  ResetEvent(gStopped);
  impl_->quit = UniqueHandle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (gInterrupted && impl_->quit) {
    impl_->watcher = std::thread([c = cancel_, quit = impl_->quit.get()] {
      const HANDLE events[2] = {gInterrupted, quit};
      while (WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_OBJECT_0) c();
    });
  }
  gWatching.store(true);
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

InterruptWatch::~InterruptWatch() {
  SetConsoleCtrlHandler(onConsoleEvent, FALSE);
  gWatching.store(false);
  if (impl_->watcher.joinable()) {
    SetEvent(impl_->quit.get());
    impl_->watcher.join();
  }
  cancel_();
  SetEvent(gStopped);
}

}  // namespace tw
