/*
 * Answers two commands on Windows: one prints a pipe's access list beside an account SID, the
 * other what the service manager holds on a service. platformCommand picks the command by its
 * first word and hands back its exit code. Each command gathers its answers first and prints one
 * JSON object at the end, so a failure on the way leaves a single "error: " line and never half an
 * object.
 */
#include <windows.h>

#include <cstdio>
#include <vector>

#include "agent/control/internal/ipc_windows.hpp"
#include "base/handle_windows.hpp"
#include "base/json.hpp"
#include "base/syserror_windows.hpp"
#include "base/utf_windows.hpp"
#include "helpers/ipc_helper.hpp"
#include "support/pipe_dacl.hpp"

namespace tw::testing {

namespace {

// The 1 becomes the exit code; it must not be negative, since main takes a negative result to mean
// that no command matched.
int printError(const Error& e) {
  std::printf("error: %s\n", e.message().c_str());
  return 1;
}

int dacl(const std::string& pipe) {
  auto dacl = pipeDaclSDDL(pipe);
  auto sid = currentAccountSID();
  if (!dacl || !sid) return printError(!dacl ? dacl.error() : sid.error());
  std::string out;
  json::Writer(out).beginObject().key("dacl").string(*dacl).key("sid").string(*sid).endObject();
  std::printf("%s\n", out.c_str());
  return 0;
}

// Asks for a variable-size configuration record: first its size, then it.
template <class Query>
Result<std::vector<BYTE>> queryBuffer(Query&& query) {
  DWORD need = 0;
  query(nullptr, 0, &need);
  // With no buffer the query is meant to fail this way, leaving the size in need; another error,
  // such as a denied access, is the real answer.
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return Unexpected(lastWin32Error());
  std::vector<BYTE> buf(need);
  if (!query(buf.data(), need, &need)) return Unexpected(lastWin32Error());
  return buf;
}

// What `sc qc`, `sc qfailure` and `sc query` show of a service, read through
// the same calls (Wine's sc has no qc).
int service(const std::string& name) {
  UniqueServiceHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!scm) return printError(wrap("open service manager", lastWin32Error()));
  UniqueServiceHandle svc(
      OpenServiceW(scm.get(), toWide(name).c_str(), SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS));
  if (!svc) return printError(wrap("open service " + name, lastWin32Error()));

  auto config = queryBuffer([&](BYTE* p, DWORD size, DWORD* need) {
    return QueryServiceConfigW(svc.get(), reinterpret_cast<QUERY_SERVICE_CONFIGW*>(p), size, need);
  });
  if (!config) return printError(wrap("query config", config.error()));
  // The strings c points to lie in the same buffer as the record, so config must stay alive and
  // unresized until the JSON is written.
  const auto* c = reinterpret_cast<const QUERY_SERVICE_CONFIGW*>(config->data());

  // Wine keeps no recovery actions and refuses the query ("invalid level").
  auto failure = queryBuffer([&](BYTE* p, DWORD size, DWORD* need) {
    return QueryServiceConfig2W(svc.get(), SERVICE_CONFIG_FAILURE_ACTIONS, p, size, need);
  });

  SERVICE_STATUS status{};
  if (!QueryServiceStatus(svc.get(), &status)) {
    return printError(wrap("query status", lastWin32Error()));
  }

  std::string out;
  json::Writer w(out);
  w.beginObject()
      .key("type")
      .integer(c->dwServiceType)
      .key("start")
      .integer(c->dwStartType)
      .key("path")
      .string(toUtf8(c->lpBinaryPathName ? c->lpBinaryPathName : L""))
      .key("account")
      .string(toUtf8(c->lpServiceStartName ? c->lpServiceStartName : L""))
      .key("display")
      .string(toUtf8(c->lpDisplayName ? c->lpDisplayName : L""))
      .key("state")
      .integer(status.dwCurrentState)
      .key("failure")
      .beginObject();
  // A refused recovery query does not fail the command: its message goes under "failure", and the
  // rest is still printed.
  if (!failure) {
    w.key("error").string(failure.error().message());
  } else {
    const auto* f = reinterpret_cast<const SERVICE_FAILURE_ACTIONSW*>(failure->data());
    w.key("reset").integer(f->dwResetPeriod).key("actions").beginArray();
    for (DWORD i = 0; i < f->cActions; ++i) {
      // Each action is a pair of type and delay in milliseconds: a restart after five seconds
      // gives [1,5000]. With no actions the array stays empty.
      w.beginArray().integer(f->lpsaActions[i].Type).integer(f->lpsaActions[i].Delay).endArray();
    }
    w.endArray();
  }
  w.endObject().endObject();
  std::printf("%s\n", out.c_str());
  return 0;
}

}  // namespace

int platformCommand(const std::vector<std::string>& args) {
  // Both commands take exactly one operand; another count gives -1, and main prints the usage.
  if (args.size() != 2) return -1;
  if (args[0] == "dacl") return dacl(args[1]);
  if (args[0] == "service") return service(args[1]);
  return -1;
}

}  // namespace tw::testing
