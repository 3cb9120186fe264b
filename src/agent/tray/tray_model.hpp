#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agent/core/status.hpp"
#include "base/context.hpp"
#include "base/error.hpp"

// What the tray shows, free of the notification area and the pipe: the
// display for each answer of the agent, the code waiting for the user, and
// the status poll's decisions (when it runs, when it looks at the models,
// what its answer changes).
namespace tw {

// The tray's title and the rest, as the icon's tooltip shows it:
// "<title> — <rest>".
std::string titled(std::string_view rest);

// Texts of the icon's tooltip.
inline const std::string kTipStarting = titled("starting\xe2\x80\xa6");
inline const std::string kTipUnreachable = titled("service unreachable");
inline const std::string kTipCouldNotReach = titled("could not reach the service");

// The tooltip right after a successful Connect action, and while polls report
// "connecting" with that code pending.
std::string enterCodeTooltip(std::string_view code);

// What one status poll shows.
struct TrayDisplay {
  std::string tooltip;
  bool pauseShown = true;  // Resume is shown when Pause is not
  bool connectEnabled = true;
  bool keepPendingCode = false;
  // Whether the poll changes the tooltip and the entries at all: a poll the
  // agent did not answer changes only the tooltip, and one older than the
  // code pending leaves the tooltip to that code.
  bool changesTooltip = true;
  bool changesEntries = true;
};

// The display for a status answer; pendingCode is the code waiting for the
// user, if any. Pause and Resume follow the user's own pause: while the
// agent only steps aside on its own (a game runs), the tooltip tells why and
// the user can still pause. An agent that does not tell the two apart
// (no paused_while, no user_paused) is taken to be paused by the user.
TrayDisplay displayFor(const ipcResponse& status, std::string_view pendingCode);

using SystemTime = std::chrono::system_clock::time_point;

// A UTC time as the agent writes it, "2026-12-15T09:14:00Z", to the second.
Result<SystemTime> parseUtcTime(std::string_view text);

// The local calendar time of t, or nothing when the system cannot tell.
using LocalTimeFn = std::function<std::optional<std::tm>(std::time_t)>;
std::optional<std::tm> localTimeOf(std::time_t t);

// The title of the menu's entry that tells what the machine has lent:
// "Served 42 requests since 09:14", the agent's start in local time, with
// its date ("since 2026-12-13 09:14") when that was another day than now.
// Without a readable start, only the count.
std::string servedEntryTitle(const RelayStatsSnapshot& stats, SystemTime now,
                             const LocalTimeFn& toLocal = localTimeOf);

// The code the user was asked to enter during an enrollment, shared by the
// Connect action and the status poll.
class TrayState {
 public:
  void setPendingUserCode(std::string code);
  std::string getPendingUserCode() const;

  // Moves on with every setPendingUserCode. A poll takes it before its
  // request goes out: an answer to an older request knows nothing of the
  // code set since.
  std::uint64_t generation() const;

  // Settles a poll whose request went out at generation asked, with the
  // agent's answer or the failure to get one, and has show show the
  // display; both under the state's lock, so that a code set meanwhile is
  // neither cleared nor hidden behind the poll's tooltip. The code stays
  // through a "connecting" answer, a failure and an answer older than the
  // code; any other answer clears it.
  void settlePoll(const Result<ipcResponse>& status, std::uint64_t asked,
                  const std::function<void(const TrayDisplay&)>& show);

 private:
  mutable std::mutex mu;
  std::string pendingUserCode;
  std::uint64_t codeGeneration = 0;
};

// Successful polls between two looks at the installed models.
inline constexpr int kPollsPerModelRefresh = 5;

// When a poll looks at the installed models: at the first success, then at
// every kPollsPerModelRefresh-th; failures do not count.
class ModelRefreshCadence {
 public:
  // Counts one successful poll; true when it is the one to look.
  bool dueAfterSuccess();

 private:
  int sinceModels = kPollsPerModelRefresh;
};

// When the next poll of a loop that polls every interval runs, given the
// tick its last poll took (last) and the time now: at the next tick, or at
// once when that has passed, the ticks missed meanwhile not made up. The
// tick that poll takes comes with it.
struct PollSchedule {
  Clock::time_point at;
  Clock::time_point tick;
};
PollSchedule nextPoll(Clock::time_point last, Clock::time_point now,
                      std::chrono::nanoseconds interval);

}  // namespace tw
