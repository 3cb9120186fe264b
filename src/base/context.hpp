#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "base/error.hpp"

namespace tw {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

// The two ways a context ends; recognise them with `is`.
extern const Error errCanceled;          // "context canceled"
extern const Error errDeadlineExceeded;  // "context deadline exceeded"

inline bool isDeadlineExceeded(const Error& err) { return is(err, errDeadlineExceeded); }
inline bool isCanceled(const Error& err) { return is(err, errCanceled); }

namespace detail {
struct ContextState;
}

// A cancellation context: every blocking operation takes one. A context ends
// when it is cancelled, when its deadline passes, or when its parent ends;
// it never ends again, and its error says which of the first two happened.
// Copies share the same context. Thread-safe.
class Context {
 public:
  // The root context, which never ends.
  static Context background();
  // Same as background().
  Context() : Context(background()) {}

  bool done() const noexcept;
  // errCanceled or errDeadlineExceeded once the context has ended; no error before.
  Error err() const;
  std::optional<Clock::time_point> deadline() const noexcept;
  std::stop_token stopToken() const noexcept;

  // Waits for d or until the context ends; true when the full time passed.
  bool sleepFor(Duration d) const;
  // Waits until t or until the context ends; true when t was reached.
  bool sleepUntil(Clock::time_point t) const;
  // Waits until the context ends.
  void wait() const;

 private:
  friend struct ContextAccess;
  explicit Context(std::shared_ptr<detail::ContextState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> s_;
};

// Ends its context with errCanceled. Calling it again, or after the context
// ended some other way, does nothing. Cheap to copy; safe from any thread.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;
  explicit operator bool() const noexcept { return s_ != nullptr; }

 private:
  friend struct ContextAccess;
  explicit CancelFunc(std::shared_ptr<detail::ContextState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> s_;
};

struct ContextWithCancel {
  Context ctx;
  CancelFunc cancel;
};

ContextWithCancel withCancel(const Context& parent);
ContextWithCancel withDeadline(const Context& parent, Clock::time_point deadline);
ContextWithCancel withTimeout(const Context& parent, Duration timeout);

// Runs fn once, on the thread that ends ctx (or at once, on this thread, if
// it already ended). Destroying the returned object unregisters fn; if fn is
// running on another thread at that moment, the destructor waits for it, so
// fn may safely use what the owner of the registration owns. fn must not
// take locks that the owner holds while destroying the registration.
using ContextCallback = std::stop_callback<std::function<void()>>;
[[nodiscard]] std::unique_ptr<ContextCallback> onDone(const Context& ctx, std::function<void()> fn);

}  // namespace tw
