#include "agent/service/service.hpp"

#include "agent/core/identity.hpp"
#include "agent/core/logging.hpp"
#include "agent/core/paths.hpp"
#include "base/appendfile.hpp"
#include "base/fs.hpp"
#include "base/taskgroup.hpp"

namespace tw {

void ServiceRequests::push(ServiceRequest r) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(r);
  }
  cv_.notify_one();
}

void ServiceRequests::end() {
  {
    std::lock_guard lock(mu_);
    ended_ = true;
  }
  cv_.notify_all();
}

std::optional<ServiceRequest> ServiceRequests::next() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !queue_.empty() || ended_; });
  if (queue_.empty()) return std::nullopt;
  ServiceRequest r = queue_.front();
  queue_.pop_front();
  return r;
}

windowsService::windowsService(AgentTask agent, PipeTask pipe)
    : agent_(std::move(agent)), pipe_(std::move(pipe)) {}

std::uint32_t windowsService::Execute(ServiceRequests& requests, const Report& report) {
  // Both tasks run on children of the group's context; destroying the
  // group, on every way out, cancels and joins them.
  TaskGroup tasks(Context::background());
  if (Error e = tasks.spawn([this](const Context& ctx) { agent_(ctx); })) {
    logf("service: the agent cannot run: {}", e.message());
  }
  if (Error e = tasks.spawn([this](const Context& ctx) {
        // The pipe is not started again; the agent goes on without it.
        if (Error err = pipe_(ctx)) logf("ipc server: {}", err.message());
      })) {
    logf("ipc server: {}", e.message());
  }
  report({ServiceState::startPending, false});
  report({ServiceState::running, true});

  for (;;) {
    auto request = requests.next();
    if (!request) {
      // Nobody is left to report to. The tasks are still joined before
      // returning: they use the agent's root, which the caller destroys
      // next; cancelled, they end at once.
      tasks.cancel();
      tasks.join();
      return 0;
    }
    switch (request->control) {
      case ServiceControl::interrogate:
        report(request->current);
        break;
      case ServiceControl::stop:
      case ServiceControl::shutdown:
        report({ServiceState::stopPending, false});
        tasks.cancel();
        tasks.join();  // as long as the agent and the pipe need
        report({ServiceState::stopped, false});
        return 0;
      case ServiceControl::other:
        break;
    }
  }
}

void redirectLogTo(const std::string& dir, const std::string& file, std::uint64_t maxBytes) {
  if (Error e = makeDirs(dir, 0755)) {
    logf("could not create log dir {}: {} (logging to stderr, likely discarded under the SCM)", dir,
         e.message());
    return;
  }
  auto out = openRotatingAppend(file, 0644, {maxBytes, kLogFilesKept});
  if (!out) {
    logf("could not open log file {}: {} (logging to stderr, likely discarded under the SCM)", file,
         out.error().message());
    return;
  }
  setLogOutput(*out);
}

void redirectLogToFile(std::uint64_t maxBytes) {
  redirectLogTo(dataDir(), dataPath(identity::kLogFileName), maxBytes);
}

}  // namespace tw
