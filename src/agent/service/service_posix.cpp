// Under systemd: service mode when systemd started the process, readiness
// and stopping told through the notification socket, SIGTERM as the stop
// request. The log stays on standard error, which the journal keeps.
#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include "agent/core/identity.hpp"
#include "agent/core/logging.hpp"
#include "agent/service/service.hpp"
#include "base/env.hpp"
#include "base/fd_posix.hpp"
#include "base/signals.hpp"
#include "base/syserror.hpp"

namespace tw {

namespace {

// The notification protocol: one datagram with "KEY=value" lines to the
// AF_UNIX socket named in NOTIFY_SOCKET ("@" starts an abstract name).
Error sdNotify(std::string_view state) {
  auto socketPath = getEnv("NOTIFY_SOCKET");
  if (!socketPath) return {};
  const std::string& path = *socketPath;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if ((path[0] != '/' && path[0] != '@') || path.size() >= sizeof addr.sun_path) {
    return Error("NOTIFY_SOCKET: unsupported address " + path);
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (path[0] == '@') addr.sun_path[0] = '\0';
  const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() +
                                               (path[0] == '/' ? 1 : 0));
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return wrap("socket", errnoError(errno));
  if (::sendto(fd.get(), state.data(), state.size(), MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&addr), len) < 0) {
    return wrap("sendto " + path, errnoError(errno));
  }
  return {};
}

void reportToSystemd(const ServiceStatus& s) {
  std::string_view state;
  switch (s.state) {
    case ServiceState::running:
      state = "READY=1";
      break;
    case ServiceState::stopPending:
      state = "STOPPING=1";
      break;
    case ServiceState::startPending:
    case ServiceState::stopped:
      return;  // systemd sees the start from the process and the stop from its exit
  }
  if (Error e = sdNotify(state)) logf("systemd notify: {}", e.message());
}

}  // namespace

std::string serviceLogPlace() {
  return fmt::format("the journal (journalctl -u {})", identity::kProgramName);
}

bool maybeRunAsService(const windowsService::AgentTask& agent,
                       const windowsService::PipeTask& pipe, std::uint64_t) {
  // systemd gives every unit it starts an invocation id; nothing else does.
  if (!getEnv("INVOCATION_ID")) return false;
  ServiceRequests requests;
  InterruptWatch interrupt(Context::background());
  auto stopOnSignal = onDone(interrupt.context(), [&requests] {
    requests.push({ServiceControl::stop, {}});
  });
  windowsService service(agent, pipe);
  service.Execute(requests, reportToSystemd);
  return true;
}

}  // namespace tw
