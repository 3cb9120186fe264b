#pragma once

#include <memory>

#include "base/context.hpp"

namespace tw {

// While it lives, ends its context when the process is interrupted or asked
// to terminate: SIGINT and SIGTERM on POSIX; Ctrl-C, Ctrl-Break, closing the
// console, logoff and shutdown on Windows. One watch at a time per process.
class InterruptWatch {
 public:
  explicit InterruptWatch(const Context& parent);
  ~InterruptWatch();  // stops watching; later signals get their default effect
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  const Context& context() const noexcept { return ctx_; }

 private:
  struct Impl;
  Context ctx_;
  CancelFunc cancel_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tw
