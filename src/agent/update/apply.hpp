#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

// Applying a staged build to the installed service (-apply-update): stop the
// service, swap its executable for the staged build while keeping the old
// one as a backup, start it again and wait until it runs. Run from outside
// the agent, by an administrator or an installer; the agent never installs
// anything by itself.
namespace tw {

inline constexpr Duration kApplyStopTimeout = std::chrono::seconds(30);
inline constexpr Duration kApplyStartTimeout = std::chrono::seconds(30);
inline constexpr Duration kApplyPollInterval = std::chrono::milliseconds(500);

// The service control manager's state numbers; the waits name the last one
// they saw by its number.
inline constexpr std::uint32_t kServiceStopped = 1;
inline constexpr std::uint32_t kServiceStartPending = 2;
inline constexpr std::uint32_t kServiceStopPending = 3;
inline constexpr std::uint32_t kServiceRunning = 4;

// An open service, as far as the applier drives it.
class ControlledService {
 public:
  virtual ~ControlledService() = default;
  // The configured command line (the binary path name of its configuration).
  virtual Result<std::string> binaryPathName() = 0;
  virtual Result<std::uint32_t> queryState() = 0;
  // Sends the stop control; the state reported in the answer.
  virtual Result<std::uint32_t> sendStop() = 0;
  // Asks for a start, with no start arguments.
  virtual Error start() = 0;
};

// The local service control manager, connected with full access.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // The service of that name, opened with full access.
  virtual Result<std::unique_ptr<ControlledService>> openService(std::string_view name) = 0;
};

using ConnectManagerFunc = std::function<Result<std::unique_ptr<ServiceManager>>()>;

// Where the waits take the time from, and how they pause between queries.
struct ApplyClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(Duration)> sleep;
};
// The steady clock and a plain sleep.
ApplyClock systemApplyClock();

// The executable's path in a service's configured command line: trimmed; a
// quoted path without its quotes and whatever follows it; an unquoted text,
// or one whose opening quote is never closed, unchanged. Empty quotes give
// an empty path.
std::string resolveBinaryPath(std::string_view commandLine);

// Stops the service and waits until it reports stopped, polling every
// kApplyPollInterval. A stopped service is sent nothing. Fails with the
// query's error, the send's error wrapped as "send stop: ...", or once the
// timeout has passed with "timed out waiting for stop (last state N)".
Error stopAndWait(ControlledService& service, Duration timeout, const ApplyClock& clock);

// Waits until the service reports running, polling every kApplyPollInterval.
// Fails with the query's error or, once the timeout has passed, "timed out
// waiting for start (last state N)".
Error waitForRunning(ControlledService& service, Duration timeout, const ApplyClock& clock);

using RenameFunc = std::function<Error(std::string_view from, std::string_view to)>;

// Puts a copy of the staged build in the executable's place and keeps the
// old executable as exe + ".bak" (an earlier backup is replaced). The copy
// is written first as exe + ".new" (mode 0755), so the staged file may lie
// on another volume and stays where it is. On failure nothing is lost: the
// executable is untouched, or moved back from the backup when its
// replacement could not be renamed into place (the cause wrapped as
// "backup current binary: ..." or "install new binary: ..."); a ".new" file
// may be left over. rename is the file system's; tests may pass one that
// fails on purpose.
Error replaceFile(std::string_view staged, std::string_view exe);
Error replaceFile(std::string_view staged, std::string_view exe, const RenameFunc& rename);

// The applier's whole sequence against the manager that connect gives:
// connect, open "TarnwickAgent", read its configuration, stop, swap, start,
// wait until it runs. Each step logs as it goes; the first failure is logged
// and ends the sequence with no retry and no undo. Returns the process's
// exit status: 0 after "apply-update: done", 1 after a failure.
int applyUpdate(std::string_view staged, const ConnectManagerFunc& connect,
                const ApplyClock& clock);

// The -apply-update mode with the staged path: the log on standard error,
// then applyUpdate against this machine's service control manager. Where
// there is none (Linux: a systemd unit is updated by its package), it says
// so and returns 1.
int runApplyUpdate(std::string_view staged);

// The mode's command line (args[0] the program, args[1] the switch): without
// a path the usage line on standard error and status 2; otherwise
// runApplyUpdate with the first path, later arguments ignored.
int applyUpdateMode(const std::vector<std::string>& args);

}  // namespace tw
