#include "base/taskgroup.hpp"

#include <system_error>

namespace tw {

TaskGroup::TaskGroup(const Context& parent, ThreadStarter starter) : starter_(std::move(starter)) {
  auto [ctx, cancel] = withCancel(parent);
  ctx_ = ctx;
  cancel_ = cancel;
  if (!starter_) starter_ = [](std::function<void()> fn) { return std::jthread(std::move(fn)); };
}

TaskGroup::~TaskGroup() {
  cancel();
  join();
}

Error TaskGroup::spawn(Task fn) {
  reap();
  auto [taskCtx, taskCancel] = withCancel(ctx_);
  std::lock_guard lock(mu_);
  Entry& entry = tasks_.emplace_back();
  // The thread may finish before the list entry gets its handle; it marks
  // the entry under mu_, which this call holds until the handle is stored.
  auto body = [this, &entry, fn = std::move(fn), ctx = taskCtx, release = taskCancel] {
    fn(ctx);
    release();
    std::lock_guard done(mu_);
    entry.finished = true;
    --running_;
  };
  try {
    entry.thread = starter_(std::move(body));
  } catch (const std::system_error& e) {
    tasks_.pop_back();
    taskCancel();
    return Error(std::string("starting a task: ") + e.what());
  }
  ++running_;
  return {};
}

void TaskGroup::cancel() { cancel_(); }

void TaskGroup::join() {
  for (;;) {
    std::list<Entry> all;
    {
      std::lock_guard lock(mu_);
      if (tasks_.empty()) return;
      all.splice(all.end(), tasks_);
    }
    // Joined outside the lock: a finishing task takes it to mark itself.
    for (Entry& e : all) {
      if (e.thread.joinable()) e.thread.join();
    }
  }
}

std::size_t TaskGroup::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

void TaskGroup::reap() {
  std::list<Entry> done;
  {
    std::lock_guard lock(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      auto next = std::next(it);
      if (it->finished) done.splice(done.end(), tasks_, it);
      it = next;
    }
  }
  for (Entry& e : done) {
    if (e.thread.joinable()) e.thread.join();
  }
}

}  // namespace tw
