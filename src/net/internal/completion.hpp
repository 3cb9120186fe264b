#pragma once

#include <atomic>
#include <boost/system/error_code.hpp>
#include <condition_variable>
#include <mutex>

namespace tw::net {

// A one-shot completion flag that a blocked caller waits on while an event
// loop's thread finishes its operation. Not std::atomic's wait: GCC 12
// implements it on MinGW with a shared table of waiters that can miss a
// wake-up, and the caller then sleeps for good (a read or write that never
// returned under Wine).
struct Completion {
  std::atomic<bool> done{false};
  boost::system::error_code ec;
  std::mutex mu;
  std::condition_variable cv;

  // Notifies while holding the lock: the waiter owns this object and may
  // destroy it as soon as it sees done, so nothing here may touch it after
  // the lock is released.
  void set(boost::system::error_code e) {
    std::lock_guard lock(mu);
    ec = e;
    done.store(true, std::memory_order_release);
    cv.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done.load(std::memory_order_acquire); });
  }
};

}  // namespace tw::net
