#include "base/context.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <thread>

// The callbacks are kept here rather than in std::stop_callback: on MinGW,
// GCC 12's stop_callback either loses wake-ups (atomic-wait semaphores) or
// creates a kernel semaphore per registration (POSIX semaphores), and a
// registration is made for every frame the agent writes.

namespace tw {

const Error errCanceled("context canceled");
const Error errDeadlineExceeded("context deadline exceeded");

namespace detail {

// A timer entry's key; the id keeps keys unique, so erasing one twice (by
// the timer thread and by the context's own end) is harmless.
using TimerKey = std::pair<Clock::time_point, std::uint64_t>;

struct CallbackNode {
  std::function<void()> fn;
  // Guarded by the owning state's mutex.
  enum class Stage { registered, firing, running, finished, removed } stage = Stage::registered;
  std::thread::id runner;
};

struct ContextState {
  mutable std::mutex mu;
  std::condition_variable cv;  // signalled when the context ends and when a callback returns
  std::atomic<bool> ended{false};
  Error err;  // set once, under mu
  std::optional<Clock::time_point> deadline;
  std::optional<TimerKey> timer;  // written once, before the state is shared
  std::list<std::shared_ptr<CallbackNode>> callbacks;
  // The registration on the parent that ends this context with it; reset
  // first on destruction so that it cannot fire into a dying state.
  std::unique_ptr<ContextCallback> parentLink;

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

  TimerKey key(Clock::time_point t) { return {t, nextId_.fetch_add(1)}; }

  // Arms a timer; the state's `timer` member must hold key already.
  void add(const TimerKey& key, std::weak_ptr<ContextState> s) {
    std::lock_guard lock(mu_);
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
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
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      cv_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
  }

  void run() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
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
      // Timers removed meanwhile are not looked for: waking at a stale
      // deadline only finds nothing due. That includes the deadline that
      // woke this thread, when it was dropped before the thread ran: a
      // write's limit usually is, and sleeping forever instead would make
      // the next frame's limit, a little later, wake the thread again.
      auto target = timers_.empty() ? Clock::time_point::max() : timers_.begin()->first.first;
      if (sleepingUntil_ > Clock::now()) target = std::min(target, sleepingUntil_);
      sleepingUntil_ = target;
      if (target == Clock::time_point::max()) {
        cv_.wait(lock, [&] { return woken_ || stopping_; });
      } else {
        cv_.wait_until(lock, target, [&] { return woken_ || stopping_; });
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<TimerKey, std::weak_ptr<ContextState>> timers_;
  std::atomic<std::uint64_t> nextId_{0};
  Clock::time_point sleepingUntil_ = Clock::time_point::max();
  bool woken_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace

ContextState::~ContextState() {
  parentLink.reset();
  if (timer) TimerService::get().remove(*timer);
}

void cancelState(ContextState& s, const Error& err) {
  std::list<std::shared_ptr<CallbackNode>> firing;
  {
    std::lock_guard lock(s.mu);
    if (s.err) return;
    s.err = err;
    s.ended.store(true, std::memory_order_release);
    firing.swap(s.callbacks);
    for (auto& node : firing) node->stage = CallbackNode::Stage::firing;
  }
  s.cv.notify_all();
  // A context that ended early gives its timer back at once, so long
  // deadlines of short-lived requests do not pile up.
  if (s.timer) TimerService::get().remove(*s.timer);
  for (auto& node : firing) {
    {
      std::lock_guard lock(s.mu);
      if (node->stage == CallbackNode::Stage::removed) continue;
      node->stage = CallbackNode::Stage::running;
      node->runner = std::this_thread::get_id();
    }
    node->fn();
    {
      std::lock_guard lock(s.mu);
      node->stage = CallbackNode::Stage::finished;
      node->fn = nullptr;  // what it captured goes now, not with the node
    }
    s.cv.notify_all();
  }
}

}  // namespace detail

struct ContextAccess {
  static Context make(std::shared_ptr<detail::ContextState> s) { return Context(std::move(s)); }
  static CancelFunc cancel(std::shared_ptr<detail::ContextState> s) {
    return CancelFunc(std::move(s));
  }
  static const std::shared_ptr<detail::ContextState>& state(const Context& c) { return c.s_; }
};

ContextCallback::ContextCallback(const Context& ctx, std::function<void()> fn)
    : state_(ContextAccess::state(ctx)) {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->err) {
      node_ = std::make_shared<detail::CallbackNode>();
      node_->fn = std::move(fn);
      state_->callbacks.push_back(node_);
      return;
    }
  }
  fn();  // already ended: at once, on this thread
}

ContextCallback::~ContextCallback() {
  if (!node_) return;
  using Stage = detail::CallbackNode::Stage;
  std::unique_lock lock(state_->mu);
  switch (node_->stage) {
    case Stage::registered:
      state_->callbacks.remove(node_);
      node_->stage = Stage::removed;
      break;
    case Stage::firing:
      node_->stage = Stage::removed;  // the ending thread skips it
      break;
    case Stage::running:
      // Returning while it runs would let it use what is being destroyed;
      // a callback that drops its own registration is not waited for.
      if (node_->runner != std::this_thread::get_id()) {
        state_->cv.wait(lock, [&] { return node_->stage == Stage::finished; });
      }
      break;
    case Stage::finished:
    case Stage::removed:
      break;
  }
}

std::unique_ptr<ContextCallback> onDone(const Context& ctx, std::function<void()> fn) {
  return std::make_unique<ContextCallback>(ctx, std::move(fn));
}

Context Context::background() {
  static const Context root = ContextAccess::make(std::make_shared<detail::ContextState>());
  return root;
}

bool Context::done() const noexcept { return s_->ended.load(std::memory_order_acquire); }

Error Context::err() const {
  std::lock_guard lock(s_->mu);
  return s_->err;
}

std::optional<Clock::time_point> Context::deadline() const noexcept { return s_->deadline; }

namespace {

Clock::time_point after(Duration d) { return Clock::now() + std::min(d, kMaxTimeout); }

}  // namespace

Duration boundedMillis(std::int64_t ms) noexcept {
  constexpr std::int64_t limit =
      std::chrono::duration_cast<std::chrono::milliseconds>(kMaxTimeout).count();
  return std::chrono::milliseconds(std::clamp(ms, -limit, limit));
}

Duration boundedSeconds(std::int64_t s) noexcept {
  constexpr std::int64_t limit =
      std::chrono::duration_cast<std::chrono::seconds>(kMaxTimeout).count();
  return std::chrono::seconds(std::clamp(s, -limit, limit));
}

bool Context::sleepFor(Duration d) const { return sleepUntil(after(d)); }

bool Context::sleepUntil(Clock::time_point t) const {
  std::unique_lock lock(s_->mu);
  return !s_->cv.wait_until(lock, t, [&] { return static_cast<bool>(s_->err); });
}

void Context::wait() const {
  std::unique_lock lock(s_->mu);
  s_->cv.wait(lock, [&] { return static_cast<bool>(s_->err); });
}

void CancelFunc::operator()() const {
  if (s_) detail::cancelState(*s_, errCanceled);
}

namespace {

// Links a new child to its parent: the child ends, with the parent's error,
// as soon as the parent does (at once if it already has).
void linkToParent(const std::shared_ptr<detail::ContextState>& child, const Context& parent) {
  detail::ContextState* raw = child.get();
  const auto& p = ContextAccess::state(parent);
  // The parent's error is read when it fires: it is set by then.
  std::weak_ptr<detail::ContextState> parentWeak = p;
  child->parentLink = std::make_unique<ContextCallback>(parent, [raw, parentWeak] {
    Error e = errCanceled;
    if (auto ps = parentWeak.lock()) {
      std::lock_guard lock(ps->mu);
      if (ps->err) e = ps->err;
    }
    detail::cancelState(*raw, e);
  });
}

}  // namespace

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
  linkToParent(s, parent);
  return {ContextAccess::make(s), ContextAccess::cancel(s)};
}

ContextWithCancel withTimeout(const Context& parent, Duration timeout) {
  return withDeadline(parent, after(timeout));
}

ContextWithCancel withCancel(const Context& parent) {
  const auto& p = ContextAccess::state(parent);
  auto s = std::make_shared<detail::ContextState>();
  s->deadline = p->deadline;
  linkToParent(s, parent);
  return {ContextAccess::make(s), ContextAccess::cancel(s)};
}

}  // namespace tw
