#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.hpp"

namespace tw {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

// The longest wait or time limit the program keeps. Limits given from
// outside (a broker's request limit, a token's lifetime) are cut to it
// before they meet the clock, whose arithmetic would otherwise overflow.
inline constexpr Duration kMaxTimeout = std::chrono::hours(24 * 365 * 10);

// A count of milliseconds or seconds from outside as a duration within
// [-kMaxTimeout, kMaxTimeout].
Duration boundedMillis(std::int64_t ms) noexcept;
Duration boundedSeconds(std::int64_t s) noexcept;

// The two ways a context ends; recognise them with `is`.
extern const Error errCanceled;          // "context canceled"
extern const Error errDeadlineExceeded;  // "context deadline exceeded"

inline bool isDeadlineExceeded(const Error& err) { return is(err, errDeadlineExceeded); }
inline bool isCanceled(const Error& err) { return is(err, errCanceled); }

namespace detail {
struct ContextState;
struct CallbackNode;
}  // namespace detail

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

// A function registered to run when a context ends. Destroying it
// unregisters the function; if the function is running on another thread
// at that moment, the destructor waits for it to return, so the function
// may use what the owner of the registration owns. The function must not
// take locks that the owner holds while destroying the registration.
class ContextCallback {
 public:
  ContextCallback(const Context& ctx, std::function<void()> fn);
  ~ContextCallback();
  ContextCallback(const ContextCallback&) = delete;
  ContextCallback& operator=(const ContextCallback&) = delete;

 private:
  std::shared_ptr<detail::ContextState> state_;
  std::shared_ptr<detail::CallbackNode> node_;
};

// Runs fn once, on the thread that ends ctx (or at once, on this thread, if
// it already ended), unless the returned registration is destroyed first.
[[nodiscard]] std::unique_ptr<ContextCallback> onDone(const Context& ctx, std::function<void()> fn);

}  // namespace tw
