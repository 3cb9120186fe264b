// The service control manager's side: detection, the dispatcher, the
// control handler and the status reports, all feeding windowsService.
// clang-format off
#include <windows.h>
#include <tlhelp32.h>
// clang-format on

#include <mutex>
#include <string>

#include "agent/core/identity.hpp"
#include "agent/core/logging.hpp"
#include "agent/core/paths.hpp"
#include "agent/core/settings.hpp"
#include "agent/service/service.hpp"
#include "base/handle_windows.hpp"
#include "base/syserror_windows.hpp"
#include "base/utf_windows.hpp"

namespace tw {

namespace {

// The dispatcher calls the service's main function and its control handler
// without a context of ours, so what they share lives here, set before the
// dispatcher starts.
struct ScmHost {
  std::wstring name;
  windowsService::AgentTask agent;
  windowsService::PipeTask pipe;
  SERVICE_STATUS_HANDLE handle = nullptr;
  ServiceRequests requests;
  std::mutex mu;
  ServiceStatus last;  // under mu: what the SCM was told last
};
ScmHost gHost;

DWORD win32State(ServiceState s) {
  switch (s) {
    case ServiceState::startPending:
      return SERVICE_START_PENDING;
    case ServiceState::running:
      return SERVICE_RUNNING;
    case ServiceState::stopPending:
      return SERVICE_STOP_PENDING;
    case ServiceState::stopped:
      break;
  }
  return SERVICE_STOPPED;
}

void reportToSCM(const ServiceStatus& s) {
  SERVICE_STATUS st{};
  st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  st.dwCurrentState = win32State(s.state);
  st.dwControlsAccepted = s.acceptsStop ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  // Exit codes, check point and wait hint stay 0 in every report.
  {
    std::lock_guard lock(gHost.mu);
    gHost.last = s;
  }
  if (!SetServiceStatus(gHost.handle, &st)) {
    logf("SetServiceStatus: {}", lastWin32Error().message());
  }
}

DWORD WINAPI controlHandler(DWORD control, DWORD, LPVOID, LPVOID) {
  ServiceRequest r;
  {
    std::lock_guard lock(gHost.mu);
    r.current = gHost.last;
  }
  DWORD answer = NO_ERROR;
  switch (control) {
    case SERVICE_CONTROL_STOP:
      r.control = ServiceControl::stop;
      break;
    case SERVICE_CONTROL_SHUTDOWN:
      r.control = ServiceControl::shutdown;
      break;
    case SERVICE_CONTROL_INTERROGATE:
      r.control = ServiceControl::interrogate;
      break;
    default:
      r.control = ServiceControl::other;
      answer = ERROR_CALL_NOT_IMPLEMENTED;
      break;
  }
  gHost.requests.push(r);
  return answer;
}

void WINAPI serviceMain(DWORD, LPWSTR*) {
  gHost.handle = RegisterServiceCtrlHandlerExW(gHost.name.c_str(), controlHandler, nullptr);
  if (!gHost.handle) {
    logf("RegisterServiceCtrlHandlerEx: {}", lastWin32Error().message());
    return;
  }
  windowsService service(gHost.agent, gHost.pipe);
  service.Execute(gHost.requests, reportToSCM);
  // The SCM must hear "stopped" before this function returns, also when
  // the handler returned without saying so.
  bool stopped;
  {
    std::lock_guard lock(gHost.mu);
    stopped = gHost.last.state == ServiceState::stopped;
  }
  if (!stopped) reportToSCM({ServiceState::stopped, false});
}

// A service's parent is the service control manager's process,
// services.exe; only the SCM starts children of it. (Windows also runs it
// in session 0, but Wine puts every process in session 1, so the session
// would tell nothing there.)
Result<bool> startedBySCM() {
  UniqueHandle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap) return Unexpected(wrap("CreateToolhelp32Snapshot", lastWin32Error()));
  const DWORD self = GetCurrentProcessId();
  DWORD parent = 0;
  bool haveParent = false;
  std::wstring parentName;
  // Two passes over one snapshot: the parent may come before the child.
  for (int pass = 0; pass < 2; ++pass) {
    PROCESSENTRY32W e{};
    e.dwSize = sizeof e;
    if (!Process32FirstW(snap.get(), &e)) {
      return Unexpected(wrap("Process32First", lastWin32Error()));
    }
    do {
      if (pass == 0 && e.th32ProcessID == self) {
        parent = e.th32ParentProcessID;
        haveParent = true;
      } else if (pass == 1 && e.th32ProcessID == parent) {
        parentName = e.szExeFile;
      }
    } while (Process32NextW(snap.get(), &e));
    if (!haveParent) return false;
  }
  return CompareStringOrdinal(parentName.c_str(), -1, L"services.exe", -1, TRUE) == CSTR_EQUAL;
}

// Answers whether the process ran as the service (which has ended by then).
bool maybeRunAsWindowsService(const windowsService::AgentTask& agent,
                              const windowsService::PipeTask& pipe, std::uint64_t logMaxBytes) {
  auto isService = startedBySCM();
  if (!isService) {
    logf("{} (assuming interactive)", isService.error().message());
    return false;
  }
  if (!*isService) return false;
  redirectLogToFile(logMaxBytes);
  gHost.name = toWide(identity::kServiceName);
  gHost.agent = agent;
  gHost.pipe = pipe;
  SERVICE_TABLE_ENTRYW table[] = {
      {gHost.name.data(), serviceMain},
      {nullptr, nullptr},
  };
  // Blocks until the service has stopped.
  if (!StartServiceCtrlDispatcherW(table)) {
    logFatal("service failed: " + lastWin32Error().message());
  }
  return true;
}

}  // namespace

std::string serviceLogPlace() {
  return fmt::format("{} (moved aside to {}.1 past {} MiB; {} old files kept)",
                     dataPath(identity::kLogFileName), identity::kLogFileName,
                     kDefaultLogMaxBytes >> 20, kLogFilesKept);
}

bool maybeRunAsService(const windowsService::AgentTask& agent,
                       const windowsService::PipeTask& pipe, std::uint64_t logMaxBytes) {
  return maybeRunAsWindowsService(agent, pipe, logMaxBytes);
}

}  // namespace tw
