#include "base/context.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

namespace tw {

const Error errCanceled("context canceled");
const Error errDeadlineExceeded("context deadline exceeded");

namespace detail {

// A timer entry's key; the id keeps keys unique, so erasing one twice (by
// the timer thread and by the context's own end) is harmless.
using TimerKey = std::pair<Clock::time_point, std::uint64_t>;

struct ContextState {
  std::stop_source source;
  std::mutex mu;
  Error err;  // set once, before source.request_stop()
  std::optional<Clock::time_point> deadline;
  std::optional<TimerKey> timer;  // written once, before the state is shared
  // Declared last: it may fire while being constructed (parent already
  // ended), and must be unregistered before anything else is destroyed.
  std::optional<std::stop_callback<std::function<void()>>> parentLink;

  ~ContextState();
};

void cancelState(ContextState& s, const Error& err);

namespace {

// Deadlines are fired by one process-wide thread, so that a context's end
// reaches blocked I/O (through onDone) at the deadline itself, not at the
// next time someone looks.
class TimerService {
 public:
  static TimerService& get() {
    static TimerService service;
    return service;
  }

  // Arms the timer of s, whose `timer` member must be set to key before the
  // timer can fire.
  TimerKey key(Clock::time_point t) { return {t, nextId_.fetch_add(1)}; }

  void add(const TimerKey& key, std::weak_ptr<ContextState> s) {
    std::lock_guard lock(mu_);
    if (!thread_.joinable()) {
      thread_ = std::jthread([this](std::stop_token st) { run(st); });
    }
    timers_.emplace(key, std::move(s));
    // Wake the thread only for a deadline earlier than the one it sleeps
    // towards: a write's limit is set and dropped for every frame, and a
    // wake-up per frame would cost more than the write.
    if (key.first < sleepingUntil_) {
      sleepingUntil_ = key.first;
      woken_ = true;
      cv_.notify_one();
    }
  }

  void remove(const TimerKey& key) {
    std::lock_guard lock(mu_);
    timers_.erase(key);
  }

 private:
  TimerService() = default;
  ~TimerService() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }

  void run(std::stop_token st) {
    std::unique_lock lock(mu_);
    while (!st.stop_requested()) {
      while (!timers_.empty() && timers_.begin()->first.first <= Clock::now()) {
        auto first = timers_.begin();
        std::shared_ptr<ContextState> s = first->second.lock();
        timers_.erase(first);
        lock.unlock();
        if (s) cancelState(*s, errDeadlineExceeded);
        s.reset();  // may destroy the state, which takes mu_ itself
        lock.lock();
      }
      woken_ = false;
      if (timers_.empty()) {
        sleepingUntil_ = Clock::time_point::max();
        cv_.wait(lock, st, [&] { return woken_; });
      } else {
        // Timers removed meanwhile are not looked for: waking at a stale
        // deadline only finds nothing due.
        sleepingUntil_ = timers_.begin()->first.first;
        cv_.wait_until(lock, st, sleepingUntil_, [&] { return woken_; });
      }
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<TimerKey, std::weak_ptr<ContextState>> timers_;
  std::atomic<std::uint64_t> nextId_{0};
  Clock::time_point sleepingUntil_ = Clock::time_point::max();
  bool woken_ = false;
  std::jthread thread_;
};

}  // namespace

ContextState::~ContextState() {
  parentLink.reset();
  if (timer) TimerService::get().remove(*timer);
}

void cancelState(ContextState& s, const Error& err) {
  {
    std::lock_guard lock(s.mu);
    if (s.err) return;
    s.err = err;
  }
  // A context that ended early gives its timer back at once, so long
  // deadlines of short-lived requests do not pile up.
  if (s.timer) TimerService::get().remove(*s.timer);
  s.source.request_stop();
}

// Links a new child to its parent: the child ends, with the parent's error,
// as soon as the parent does (at once if it already has).
void linkToParent(const std::shared_ptr<ContextState>& child,
                  const std::shared_ptr<ContextState>& parent) {
  ContextState* raw = child.get();
  std::weak_ptr<ContextState> parentWeak = parent;
  child->parentLink.emplace(parent->source.get_token(), [raw, parentWeak] {
    Error e = errCanceled;
    if (auto ps = parentWeak.lock()) {
      std::lock_guard lock(ps->mu);
      if (ps->err) e = ps->err;
    }
    cancelState(*raw, e);
  });
}

}  // namespace detail

struct ContextAccess {
  static Context make(std::shared_ptr<detail::ContextState> s) { return Context(std::move(s)); }
  static CancelFunc cancel(std::shared_ptr<detail::ContextState> s) {
    return CancelFunc(std::move(s));
  }
  static const std::shared_ptr<detail::ContextState>& state(const Context& c) { return c.s_; }
};

Context Context::background() {
  static const Context root = ContextAccess::make(std::make_shared<detail::ContextState>());
  return root;
}

bool Context::done() const noexcept { return s_->source.stop_requested(); }

Error Context::err() const {
  std::lock_guard lock(s_->mu);
  return s_->err;
}

std::optional<Clock::time_point> Context::deadline() const noexcept { return s_->deadline; }

std::stop_token Context::stopToken() const noexcept { return s_->source.get_token(); }

bool Context::sleepFor(Duration d) const {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, stopToken(), d, [] { return false; });
  return !done();
}

bool Context::sleepUntil(Clock::time_point t) const {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_until(lock, stopToken(), t, [] { return false; });
  return !done();
}

void Context::wait() const {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait(lock, stopToken(), [] { return false; });
}

void CancelFunc::operator()() const {
  if (s_) detail::cancelState(*s_, errCanceled);
}

ContextWithCancel withDeadline(const Context& parent, Clock::time_point deadline) {
  const auto& p = ContextAccess::state(parent);
  auto s = std::make_shared<detail::ContextState>();
  if (p->deadline && *p->deadline <= deadline) {
    // The parent ends first anyway; its end reaches us through the link.
    s->deadline = p->deadline;
  } else {
    s->deadline = deadline;
    auto& timers = detail::TimerService::get();
    s->timer = timers.key(deadline);
    timers.add(*s->timer, s);
  }
  detail::linkToParent(s, p);
  return {ContextAccess::make(s), ContextAccess::cancel(s)};
}

ContextWithCancel withTimeout(const Context& parent, Duration timeout) {
  return withDeadline(parent, Clock::now() + timeout);
}

ContextWithCancel withCancel(const Context& parent) {
  const auto& p = ContextAccess::state(parent);
  auto s = std::make_shared<detail::ContextState>();
  s->deadline = p->deadline;
  detail::linkToParent(s, p);
  return {ContextAccess::make(s), ContextAccess::cancel(s)};
}

std::unique_ptr<ContextCallback> onDone(const Context& ctx, std::function<void()> fn) {
  return std::make_unique<ContextCallback>(ctx.stopToken(), std::move(fn));
}

}  // namespace tw
