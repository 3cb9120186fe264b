// Enrollment on request: the control pipe's "enroll" starts a device flow,
// answers at once with the page and the code, and a background task waits
// for the user's confirmation.
#include <fmt/format.h>

#include <atomic>
#include <list>
#include <mutex>
#include <thread>

#include "agent/config.hpp"
#include "agent/enroll.hpp"
#include "agent/logging.hpp"
#include "agent/status.hpp"
#include "base/text.hpp"

namespace tw {

namespace {

// The background polls are not tied to the agent's lifetime, only to the
// process's: they are kept here so that they are cancelled and joined when
// the process ends, instead of running on while statics are torn down.
class EnrollTasks {
 public:
  static EnrollTasks& get() {
    static EnrollTasks tasks;
    return tasks;
  }

  void start(std::function<void(const Context&, const std::atomic<bool>& exiting)> fn) {
    std::lock_guard lock(mu_);
    tasks_.remove_if([](Task& t) { return t.finished.load(); });
    auto [ctx, cancel] = withCancel(Context::background());
    Task& task = tasks_.emplace_back();
    task.cancel = cancel;
    task.thread = std::jthread([this, &task, ctx = ctx, fn = std::move(fn)] {
      fn(ctx, exiting_);
      task.finished = true;
    });
  }

 private:
  struct Task {
    CancelFunc cancel;
    std::atomic<bool> finished{false};
    std::jthread thread;
  };

  EnrollTasks() = default;
  ~EnrollTasks() {
    exiting_ = true;
    std::lock_guard lock(mu_);
    for (auto& t : tasks_) t.cancel();
    tasks_.clear();
  }

  std::atomic<bool> exiting_{false};
  std::mutex mu_;
  std::list<Task> tasks_;
};

}  // namespace

Result<EnrollStart> statusTracker::StartEnroll() {
  auto cfg = loadConfig();
  std::shared_ptr<SecretStore> store = newSecretStore(cfg->AgentID, secretFilePath());
  auto auth = newAuthClient(authBaseURL());
  auto start = auth->StartEnroll(Context::background(), cfg->AgentID);
  if (!start) {
    setError(start.error());
    return start;
  }
  setState(kStateConnecting);
  // Made before the task starts: the tracker outlives it (see EnrollTasks).
  EnrollTasks::get().start([this, auth, store, s = *start](const Context& process,
                                                           const std::atomic<bool>& exiting) {
    auto [ctx, release] = withTimeout(process, s.ExpiresIn);
    Error err = auth->PollAndStore(ctx, *store, s);
    release();
    if (err && !exiting) {
      logf("enrollment did not complete: {} (code {} was valid for {})", err.message(), s.UserCode,
           formatDuration(s.ExpiresIn));
      setError(err);
    }
  });
  return start;
}

}  // namespace tw
