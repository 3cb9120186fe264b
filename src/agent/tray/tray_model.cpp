/*
 * Turns the agent's answers into the tray's texts and entry states, and works out when the next
 * poll runs. A poll takes generation() before it asks the agent, then passes the answer to
 * settlePoll, which builds the display with displayFor and hands it to show. The pending code and
 * its generation are shared under one mutex; ModelRefreshCadence has no lock, so one poll loop
 * must own it.
 */
#include "agent/tray/tray_model.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "agent/core/identity.hpp"

namespace tw {

std::string titled(std::string_view rest) {
  std::string out(identity::kTrayTitle);
  out += " \xe2\x80\x94 ";
  out += rest;
  return out;
}

std::string enterCodeTooltip(std::string_view code) {
  return titled("enter code " + std::string(code) + " at the page that just opened");
}

TrayDisplay displayFor(const ipcResponse& status, std::string_view pendingCode) {
  TrayDisplay d;
  const std::string& state = status.State;
  if (state == kStateError) {
    d.tooltip = titled("error: " + status.Error);
  } else if (state == kStatePaused) {
    // The user's pause outlasts the program the agent steps aside for: it
    // is the one to tell.
    d.tooltip = status.PausedWhile.empty() || status.UserPaused
                    ? titled("paused")
                    : titled("paused while " + status.PausedWhile + " runs");
  } else if (state == kStateConnected) {
    d.tooltip = titled("connected (" + status.GPU + ")");
  } else if (state == kStateConnecting) {
    d.tooltip =
        pendingCode.empty() ? titled("connecting\xe2\x80\xa6") : enterCodeTooltip(pendingCode);
    d.connectEnabled = false;
    d.keepPendingCode = true;
  } else {
    d.tooltip = titled("not connected");
  }
  // A user's pause hides Pause in every state, connected and error included. With state paused,
  // UserPaused false and a program named, Pause stays.
  d.pauseShown = !(status.UserPaused || (state == kStatePaused && status.PausedWhile.empty()));
  return d;
}

namespace {

// The number the n digits at text[at] write.
int digitsAt(std::string_view text, std::size_t at, std::size_t n) {
  int v = 0;
  for (char c : text.substr(at, n)) v = v * 10 + (c - '0');
  return v;
}

}  // namespace

Result<SystemTime> parseUtcTime(std::string_view text) {
  using namespace std::chrono;
  constexpr std::string_view kShape = "0000-00-00T00:00:00Z";
  bool shaped = text.size() == kShape.size();
  for (std::size_t i = 0; shaped && i < text.size(); ++i) {
    // A '0' in the shape stands for any digit and other characters for themselves, so fractions
    // and offsets such as +01:00 are refused.
    shaped = kShape[i] == '0' ? text[i] >= '0' && text[i] <= '9' : text[i] == kShape[i];
  }
  if (!shaped) {
    return Unexpected(Error("not a UTC time (YYYY-MM-DDTHH:MM:SSZ): " + std::string(text)));
  }
  const year_month_day day{year{digitsAt(text, 0, 4)},
                           month{static_cast<unsigned>(digitsAt(text, 5, 2))},
                           std::chrono::day{static_cast<unsigned>(digitsAt(text, 8, 2))}};
  const int h = digitsAt(text, 11, 2), m = digitsAt(text, 14, 2), s = digitsAt(text, 17, 2);
  // The shape lets 2026-02-30 or 25:00:00 through; they stop here. A leap second, written :60, is
  // refused too.
  if (!day.ok() || h > 23 || m > 59 || s > 59) {
    return Unexpected(Error("no such time: " + std::string(text)));
  }
  return SystemTime{sys_days{day} + hours{h} + minutes{m} + seconds{s}};
}

std::optional<std::tm> localTimeOf(std::time_t t) {
  try {
    return fmt::localtime(t);
  } catch (const fmt::format_error&) {
    // The system's conversion failed (a time beyond what it handles).
    return std::nullopt;
  }
}

std::string servedEntryTitle(const RelayStatsSnapshot& stats, SystemTime now,
                             const LocalTimeFn& toLocal) {
  std::string title =
      fmt::format("Served {} {}", stats.Served, stats.Served == 1 ? "request" : "requests");
  const Result<SystemTime> since = parseUtcTime(stats.Since);
  if (!since) return title;
  const std::optional<std::tm> start = toLocal(std::chrono::system_clock::to_time_t(*since));
  const std::optional<std::tm> today = toLocal(std::chrono::system_clock::to_time_t(now));
  // Without a start the title keeps only the count; without today the date is shown, as the two
  // days cannot be compared.
  if (!start) return title;
  title += " since ";
  if (!today || today->tm_year != start->tm_year || today->tm_yday != start->tm_yday) {
    title +=
        fmt::format("{:04}-{:02}-{:02} ", start->tm_year + 1900, start->tm_mon + 1, start->tm_mday);
  }
  return title + fmt::format("{:02}:{:02}", start->tm_hour, start->tm_min);
}

void TrayState::setPendingUserCode(std::string code) {
  std::lock_guard lock(mu);
  pendingUserCode = std::move(code);
  ++codeGeneration;
}

std::string TrayState::getPendingUserCode() const {
  std::lock_guard lock(mu);
  return pendingUserCode;
}

std::uint64_t TrayState::generation() const {
  std::lock_guard lock(mu);
  return codeGeneration;
}

void TrayState::settlePoll(const Result<ipcResponse>& status, std::uint64_t asked,
                           const std::function<void(const TrayDisplay&)>& show) {
  std::lock_guard lock(mu);
  TrayDisplay d;
  if (status) {
    d = displayFor(*status, pendingUserCode);
  } else {
    // Everything else keeps its last state until the agent answers again.
    d.tooltip = kTipUnreachable;
    d.changesEntries = false;
  }
  // With asked 3 and one code set since, the generation is 4: the stale answer may still update
  // the entries, but neither clears the code nor replaces its tooltip.
  if (codeGeneration != asked) {
    // The Connect action set a code after this poll asked: the answer
    // predates the enrollment it started.
    d.changesTooltip = false;
  } else if (status && !d.keepPendingCode) {
    pendingUserCode.clear();
  }
  // show runs with mu held, so it must not call back into this TrayState: the mutex is not
  // recursive.
  show(d);
}

bool ModelRefreshCadence::dueAfterSuccess() {
  // The counter starts at 5, so the first success makes 6 and is due; from 0, four calls give
  // false and the fifth true.
  if (++sinceModels < kPollsPerModelRefresh) return false;
  sinceModels = 0;
  return true;
}

// interval must not be zero, as it divides. With last 0 s, interval 10 s and now 34 s, the poll
// runs at 34 and takes tick 30, so the next is due at 40.
PollSchedule nextPoll(Clock::time_point last, Clock::time_point now,
                      std::chrono::nanoseconds interval) {
  const Clock::time_point next = last + interval;
  if (now < next) return {next, next};
  // Late: run at once, taking the latest tick that has passed; the ones
  // before it are dropped.
  return {now, last + ((now - last) / interval) * interval};
}

}  // namespace tw
