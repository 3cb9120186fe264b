#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "base/context.hpp"
#include "base/error.hpp"

namespace tw {

// A set of tasks, each on a thread of its own and bound to a child context
// of the group's. Finished tasks are reaped when the next one is spawned;
// destroying the group cancels every task that still runs and then joins
// them all, so no task outlives what the group's owner lends it.
class TaskGroup {
 public:
  using Task = std::function<void(const Context&)>;
  // Starts a thread that runs fn; throws std::system_error when the system
  // cannot start one (as std::thread does). Tests replace it to see what
  // callers do when that happens.
  using ThreadStarter = std::function<std::jthread(std::function<void()>)>;

  explicit TaskGroup(const Context& parent, ThreadStarter starter = {});
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs fn on a new thread with a context that ends when the group is
  // cancelled or its parent ends. Fails, running nothing, when no thread
  // can be started.
  Error spawn(Task fn);

  // Ends every task's context; tasks spawned afterwards start cancelled.
  void cancel();
  // Waits until every task has returned. Tasks are not cancelled first.
  void join();

  // The context every task's context derives from.
  const Context& context() const noexcept { return ctx_; }
  // Tasks spawned and not yet finished.
  std::size_t running() const;

 private:
  struct Entry {
    bool finished = false;  // under mu_
    std::jthread thread;
  };

  void reap();

  Context ctx_;
  CancelFunc cancel_;
  ThreadStarter starter_;
  mutable std::mutex mu_;
  std::list<Entry> tasks_;
  std::size_t running_ = 0;
};

}  // namespace tw
