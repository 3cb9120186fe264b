#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"

// Running the agent unattended: under the Windows service control manager,
// or under systemd on Linux. Both hosts drive the same control handler.
namespace tw {

// The states a service reports, in the order it passes through them.
enum class ServiceState { startPending, running, stopPending, stopped };

// What the host reports: the state and whether stop and shutdown requests
// are accepted now (no other request is ever accepted).
struct ServiceStatus {
  ServiceState state = ServiceState::stopped;
  bool acceptsStop = false;
  bool operator==(const ServiceStatus&) const = default;
};

enum class ServiceControl { stop, shutdown, interrogate, other };

// One control request, with the status last reported when it came.
struct ServiceRequest {
  ServiceControl control = ServiceControl::other;
  ServiceStatus current;
};

// The stream of control requests from the host to the handler. Safe from
// any thread.
class ServiceRequests {
 public:
  void push(ServiceRequest r);
  // No request will follow; next() answers nothing once the queue is empty.
  void end();
  // Waits for the next request; nullopt once the stream has ended.
  std::optional<ServiceRequest> next();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ServiceRequest> queue_;
  bool ended_ = false;
};

// The service's control handler: runs the agent and the control-pipe server
// side by side and reports the service's state to the host.
class windowsService {
 public:
  using AgentTask = std::function<void(const Context&)>;
  using PipeTask = std::function<Error(const Context&)>;
  using Report = std::function<void(const ServiceStatus&)>;

  // The agent (runAgent) and the control-pipe server (startIPCServer).
  windowsService(AgentTask agent, PipeTask pipe);

  // Starts both tasks, reports start-pending then running, and handles
  // requests: interrogate answers the status that came with it; stop and
  // shutdown report stop-pending, end both tasks, wait for them (no limit)
  // and report stopped. When the request stream ends, it cancels the tasks
  // and returns at once. Returns the service's exit code, 0.
  std::uint32_t Execute(ServiceRequests& requests, const Report& report);

 private:
  AgentTask agent_;
  PipeTask pipe_;
};

// Points the process log at the service's log file (the data folder's
// agent.log): the folder is created, the file appended to, and moved aside
// as agent.log.1 (keeping kLogFilesKept old files) whenever a line would
// take it past maxBytes. When the folder or the file cannot be made, says
// so on the current log output and leaves the log there.
void redirectLogToFile(std::uint64_t maxBytes);
// The same with another folder and file.
void redirectLogTo(const std::string& dir, const std::string& file, std::uint64_t maxBytes);

// Where the service's log goes on this platform, for people to read: the
// data folder's agent.log on Windows, the journal under systemd.
std::string serviceLogPlace();

// The service check of the agent's start-up: when the process was started
// as a service (by the service control manager; by systemd on Linux), runs
// the agent and its control pipe until the service stops and answers true.
// False means: run in the foreground. A host that cannot take the process
// logs "service failed: " with the reason and ends it with exit status 1.
// The Windows service logs to its file (redirectLogToFile with
// logMaxBytes); under systemd the log stays on standard error.
bool maybeRunAsService(const windowsService::AgentTask& agent,
                       const windowsService::PipeTask& pipe, std::uint64_t logMaxBytes);

}  // namespace tw
