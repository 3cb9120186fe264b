#include "agent/lending/keep_awake.hpp"

#include "agent/core/logging.hpp"

namespace tw {

KeepAwake::KeepAwake(std::unique_ptr<AwakeBackend> backend) : backend_(std::move(backend)) {
  if (Error err = backend_->probe()) {
    logf("keeping the machine awake: {}", err.message());
    probeFailed_ = true;
  }
  owner_ = std::thread([this] { run(); });
}

KeepAwake::~KeepAwake() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  changed_.notify_one();
  owner_.join();
}

void KeepAwake::acquire() {
  std::size_t n = count_.load(std::memory_order_relaxed);
  while (n != 0) {
    if (count_.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel)) return;
  }
  // From zero, under the lock: the owner reads the count and the crossings
  // together, and a wake-up cannot fall between its check and its wait.
  {
    std::lock_guard lock(mu_);
    ++crossings_;
    count_.fetch_add(1, std::memory_order_acq_rel);
  }
  changed_.notify_one();
}

void KeepAwake::release() {
  if (count_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  { std::lock_guard lock(mu_); }
  changed_.notify_one();
}

void KeepAwake::run() {
  bool wanted = false;        // what the count asked for when last acted on
  bool set = false;           // whether the system holds our request
  std::uint64_t triedAt = 0;  // the crossing of the last set() that failed
  bool reported = probeFailed_;  // a failure was logged and none succeeded since
  std::unique_lock lock(mu_);
  for (;;) {
    // A hold that comes and goes between two looks is never seen: the
    // request follows the count as it is now, not each crossing. A set()
    // that failed is tried again at the next crossing from zero.
    changed_.wait(lock, [&] {
      const bool held = count_.load() > 0;
      return stopping_ || held != wanted || (held && !set && crossings_ != triedAt);
    });
    if (stopping_) break;
    wanted = count_.load() > 0;
    const std::uint64_t crossing = crossings_;
    lock.unlock();
    if (wanted && !set) {
      if (Error err = backend_->set()) {
        triedAt = crossing;
        if (!reported) logf("keeping the machine awake: {}", err.message());
        reported = true;
      } else {
        set = true;
        reported = false;
      }
    } else if (!wanted && set) {
      backend_->clear();
      set = false;
    }
    lock.lock();
  }
  lock.unlock();
  if (set) backend_->clear();
}

}  // namespace tw
