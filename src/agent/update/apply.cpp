#include "agent/update/apply.hpp"

#include <thread>

#include "agent/core/identity.hpp"
#include "agent/core/logging.hpp"
#include "base/console.hpp"
#include "base/fs.hpp"
#include "base/text.hpp"

namespace tw {

ApplyClock systemApplyClock() {
  return {[] { return std::chrono::steady_clock::now(); },
          [](Duration d) { std::this_thread::sleep_for(d); }};
}

std::string resolveBinaryPath(std::string_view commandLine) {
  std::string_view s = trimSpace(commandLine);
  // The service control manager runs an unquoted command line as it stands,
  // so it is taken whole: splitting it at a blank would guess wrong for
  // "C:\Program Files\...".
  if (s.empty() || s.front() != '"') return std::string(s);
  auto close = s.find('"', 1);
  if (close == std::string_view::npos) return std::string(s);
  return std::string(s.substr(1, close - 1));
}

Error stopAndWait(ControlledService& service, Duration timeout, const ApplyClock& clock) {
  auto state = service.queryState();
  if (!state) return state.error();
  if (*state == kServiceStopped) return {};
  auto answered = service.sendStop();
  if (!answered) return wrap("send stop", answered.error());
  const auto deadline = clock.now() + timeout;
  std::uint32_t last = *answered;
  while (last != kServiceStopped) {
    if (clock.now() > deadline) {
      return Error(fmt::format("timed out waiting for stop (last state {})", last));
    }
    clock.sleep(kApplyPollInterval);
    auto now = service.queryState();
    if (!now) return now.error();
    last = *now;
  }
  return {};
}

Error waitForRunning(ControlledService& service, Duration timeout, const ApplyClock& clock) {
  const auto deadline = clock.now() + timeout;
  for (;;) {
    auto state = service.queryState();
    if (!state) return state.error();
    if (*state == kServiceRunning) return {};
    if (clock.now() > deadline) {
      return Error(fmt::format("timed out waiting for start (last state {})", *state));
    }
    clock.sleep(kApplyPollInterval);
  }
}

Error replaceFile(std::string_view staged, std::string_view exe) {
  return replaceFile(staged, exe, renameReplace);
}

Error replaceFile(std::string_view staged, std::string_view exe, const RenameFunc& rename) {
  auto data = readFile(staged);
  if (!data) return data.error();
  const std::string fresh = std::string(exe) + ".new";
  const std::string backup = std::string(exe) + ".bak";
  // A copy left by an earlier attempt gives way. The copy is then created
  // anew rather than written through whatever stands at its name, and it
  // is on the disk before it is renamed into place.
  if (Error e = removeFile(fresh); e && !isNotExist(e)) return e;
  if (Error e = writeNewFile(fresh, *data, 0755)) return e;
  (void)removeFile(backup);  // there may be none
  if (Error e = rename(exe, backup)) return wrap("backup current binary", e);
  if (Error e = rename(fresh, exe)) {
    // Without an executable the service could not start at all: the old
    // one goes back if it can.
    (void)rename(backup, exe);
    return wrap("install new binary", e);
  }
  return {};
}

int applyUpdate(std::string_view staged, const ConnectManagerFunc& connect,
                const ApplyClock& clock) {
  auto manager = connect();
  if (!manager) {
    logf("apply-update: connect to SCM: {}", manager.error().message());
    return 1;
  }
  auto service = (*manager)->openService(identity::kServiceName);
  if (!service) {
    logf("apply-update: open service {}: {}", quote(identity::kServiceName),
         service.error().message());
    return 1;
  }
  auto commandLine = (*service)->binaryPathName();
  if (!commandLine) {
    logf("apply-update: read service config: {}", commandLine.error().message());
    return 1;
  }
  const std::string exe = resolveBinaryPath(*commandLine);
  if (exe.empty()) {
    logMessage("apply-update: service has no configured binary path");
    return 1;
  }

  logf("apply-update: stopping {}", identity::kServiceName);
  if (Error e = stopAndWait(**service, kApplyStopTimeout, clock)) {
    logf("apply-update: stop: {}", e.message());
    return 1;
  }
  logf("apply-update: replacing {} with {}", exe, staged);
  if (Error e = replaceFile(staged, exe)) {
    logf("apply-update: replace binary: {}", e.message());
    return 1;
  }
  logf("apply-update: starting {}", identity::kServiceName);
  if (Error e = (*service)->start()) {
    logf("apply-update: start: {}", e.message());
    return 1;
  }
  // The new build stays in place even if it does not come up: only an
  // administrator can tell whether going back is the right cure.
  if (Error e = waitForRunning(**service, kApplyStartTimeout, clock)) {
    logf(
        "apply-update: service did not come up after the update \xe2\x80\x94 {}. The binary was "
        "already replaced; if this doesn't recover, restore the previous version from {}.bak and "
        "start the service manually.",
        e.message(), exe);
    return 1;
  }
  logMessage("apply-update: done");
  return 0;
}

int applyUpdateMode(const std::vector<std::string>& args) {
  if (args.size() < 3) {
    (void)stderrWriter()->write("usage: agent -apply-update <staged-binary-path>\n");
    return 2;
  }
  return runApplyUpdate(args[2]);
}

}  // namespace tw
