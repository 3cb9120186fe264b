#include "agent/tray/tray_model.hpp"

#include <fmt/chrono.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_tray.hpp"

namespace tw {
namespace {

using namespace std::chrono_literals;
using testing::answer;
using testing::kEllipsis;
using testing::kTipTitle;

// status with the keys of an agent that steps aside on its own.
ipcResponse steppingAside(ipcResponse status, std::string pausedWhile, bool userPaused) {
  status.PausedWhile = std::move(pausedWhile);
  status.UserPaused = userPaused;
  return status;
}

TEST(TrayDisplay, EachStateHasItsTooltipAndEntries) {
  struct Case {
    ipcResponse status;
    std::string pending;
    std::string tooltip;
    bool pauseShown, connectEnabled, keepCode;
  };
  const std::string fullScreen = "a full-screen application";
  const std::vector<Case> cases = {
      // Stepping aside is not the user's pause: the user may still pause.
      {steppingAside(answer("paused", "RTX"), "game.exe", false), "",
       kTipTitle + "paused while game.exe runs", true, true, false},
      {steppingAside(answer("paused", "RTX"), fullScreen, false), "",
       kTipTitle + "paused while a full-screen application runs", true, true, false},
      // The user's pause outlasts the game: it is the one told, and undone.
      {steppingAside(answer("paused", "RTX"), "game.exe", true), "", kTipTitle + "paused", false,
       true, false},
      {steppingAside(answer("paused", "RTX"), "", true), "", kTipTitle + "paused", false, true,
       false},
      // Paused by the user while the agent has not yet left another state.
      {steppingAside(answer("connecting"), "", true), "", kTipTitle + "connecting" + kEllipsis,
       false, false, true},
      // A reason outside "paused" is not shown.
      {steppingAside(answer("error", "", {}, "dial: refused"), "game.exe", false), "",
       kTipTitle + "error: dial: refused", true, true, false},
      // Answers without the keys (an older agent), as they always showed.
      {answer("error", "RTX", {}, "dial: refused"), "", kTipTitle + "error: dial: refused", true,
       true, false},
      {answer("paused", "RTX"), "", kTipTitle + "paused", false, true, false},
      {answer("connected", "RTX 4090"), "", kTipTitle + "connected (RTX 4090)", true, true, false},
      {answer("connected"), "", kTipTitle + "connected ()", true, true, false},
      {answer("connecting"), "", kTipTitle + "connecting" + kEllipsis, true, false, true},
      {answer("connecting"), "WXYZ-1234",
       kTipTitle + "enter code WXYZ-1234 at the page that just opened", true, false, true},
      {answer("unenrolled"), "", kTipTitle + "not connected", true, true, false},
      {answer("something new"), "code", kTipTitle + "not connected", true, true, false},
      {answer(""), "", kTipTitle + "not connected", true, true, false},
  };
  for (const Case& c : cases) {
    const TrayDisplay d = displayFor(c.status, c.pending);
    const std::string name = c.status.State + " while '" + c.status.PausedWhile + "' user paused " +
                             (c.status.UserPaused ? "yes" : "no");
    EXPECT_EQ(d.tooltip, c.tooltip) << name;
    EXPECT_EQ(d.pauseShown, c.pauseShown) << name;
    EXPECT_EQ(d.connectEnabled, c.connectEnabled) << name;
    EXPECT_EQ(d.keepPendingCode, c.keepCode) << name;
  }
}

TEST(TrayState, APollOlderThanThePendingCodeNeitherClearsItNorShowsItsTooltip) {
  const Result<ipcResponse> down = Unexpected(Error("no pipe"));
  struct Case {
    std::string name;
    Result<ipcResponse> status;
    bool askedBeforeTheCode;
    std::string codeAfter;
    bool changesTooltip, changesEntries;
    std::string tooltip;  // when it changes
  };
  const std::vector<Case> cases = {
      {"another state clears the code", answer("unenrolled"), false, "", true, true,
       kTipTitle + "not connected"},
      {"connecting keeps and shows it", answer("connecting"), false, "C0DE", true, true,
       kTipTitle + "enter code C0DE at the page that just opened"},
      {"a failure keeps it and tells only in the tooltip", down, false, "C0DE", true, false,
       kTipTitle + "service unreachable"},
      {"an older answer keeps it and leaves the tooltip", answer("unenrolled"), true, "C0DE", false,
       true, ""},
      {"an older failure changes nothing", down, true, "C0DE", false, false, ""},
  };
  for (const Case& c : cases) {
    TrayState state;
    std::uint64_t asked = state.generation();
    state.setPendingUserCode("C0DE");
    if (!c.askedBeforeTheCode) asked = state.generation();
    int shows = 0;
    TrayDisplay shown;
    state.settlePoll(c.status, asked, [&](const TrayDisplay& d) {
      ++shows;
      shown = d;
    });
    EXPECT_EQ(shows, 1) << c.name;
    EXPECT_EQ(state.getPendingUserCode(), c.codeAfter) << c.name;
    EXPECT_EQ(shown.changesTooltip, c.changesTooltip) << c.name;
    EXPECT_EQ(shown.changesEntries, c.changesEntries) << c.name;
    if (c.changesTooltip) {
      EXPECT_EQ(shown.tooltip, c.tooltip) << c.name;
    }
  }
}

TEST(TrayServedEntry, ParsesOnlyTheAgentsUtcTimes) {
  using namespace std::chrono;
  const Result<SystemTime> t = parseUtcTime("2026-12-15T09:14:05Z");
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(*t, sys_days{2026y / December / 15} + 9h + 14min + 5s);
  EXPECT_EQ(parseUtcTime("2024-02-29T23:59:59Z").value_or(SystemTime{}),
            sys_days{2024y / February / 29} + 23h + 59min + 59s);
  for (const std::string bad :
       {"", "2026-12-15T09:14:05", "2026-12-15 09:14:05Z", "2026-12-15T09:14:05.5Z",
        "2026-12-15T09:14:05+01:00", "2026-1a-15T09:14:05Z", "+026-12-15T09:14:05Z",
        "2026-12-15t09:14:05z", "2026-02-29T00:00:00Z", "2026-13-01T00:00:00Z",
        "2026-12-00T00:00:00Z", "2026-12-15T24:00:00Z", "2026-12-15T09:60:00Z",
        "2026-12-15T09:14:60Z"}) {
    EXPECT_FALSE(parseUtcTime(bad)) << bad;
  }
}

// A zone a fixed offset east of UTC, as toLocal takes one.
LocalTimeFn zoneEast(std::chrono::minutes offset) {
  return [offset](std::time_t t) -> std::optional<std::tm> {
    return fmt::gmtime(t + static_cast<std::time_t>(offset.count()) * 60);
  };
}

TEST(TrayServedEntry, TellsTheCountAndTheStartInLocalTime) {
  using namespace std::chrono;
  const auto utc = [](const char* text) { return parseUtcTime(text).value_or(SystemTime{}); };
  const LocalTimeFn india = zoneEast(5h + 30min), pacific = zoneEast(-8h), east2 = zoneEast(2h);
  const LocalTimeFn broken = [](std::time_t) -> std::optional<std::tm> { return std::nullopt; };
  struct Case {
    std::int64_t served;
    std::string since;
    const char* now;
    const LocalTimeFn& zone;
    std::string title;
  };
  const std::vector<Case> cases = {
      {42, "2026-12-15T09:14:00Z", "2026-12-15T12:00:00Z", india, "Served 42 requests since 14:44"},
      {1, "2026-12-15T09:14:00Z", "2026-12-15T12:00:00Z", india, "Served 1 request since 14:44"},
      {0, "2026-12-15T09:14:00Z", "2026-12-15T09:14:00Z", india, "Served 0 requests since 14:44"},
      // Another day in the zone, though the same in UTC: with the date.
      {7, "2026-12-15T03:00:00Z", "2026-12-15T12:00:00Z", pacific,
       "Served 7 requests since 2026-12-14 19:00"},
      // The same day in the zone, though not in UTC: the time alone.
      {7, "2026-12-15T23:05:00Z", "2026-12-16T01:00:00Z", east2, "Served 7 requests since 01:05"},
      // The same day of another year.
      {7, "2025-12-15T09:14:00Z", "2026-12-15T09:14:00Z", india,
       "Served 7 requests since 2025-12-15 14:44"},
      // No start to tell: the count alone.
      {42, "yesterday", "2026-12-15T12:00:00Z", india, "Served 42 requests"},
      {42, "", "2026-12-15T12:00:00Z", india, "Served 42 requests"},
      {1, "2026-12-15T09:14:00Z", "2026-12-15T12:00:00Z", broken, "Served 1 request"},
  };
  for (const Case& c : cases) {
    RelayStatsSnapshot stats;
    stats.Served = c.served;
    stats.Since = c.since;
    EXPECT_EQ(servedEntryTitle(stats, utc(c.now), c.zone), c.title) << c.since << " " << c.now;
  }
}

TEST(TrayPollSchedule, LatePollsRunAtOnceWithoutMakingUpMissedTicks) {
  const Clock::time_point t0{};
  const auto at = [&](int ms) { return t0 + std::chrono::milliseconds(ms); };
  struct Case {
    int last, now, wantAt, wantTick;
  };
  const std::vector<Case> cases = {
      {0, 0, 2000, 2000},          // the first poll comes one interval after the start
      {2000, 2100, 4000, 4000},    // a quick poll waits for the next tick
      {2000, 4000, 4000, 4000},    // exactly on the tick
      {2000, 5500, 5500, 4000},    // a slow poll: the next one at once
      {2000, 9500, 9500, 8000},    // very slow: one poll now, the ticks before dropped
      {8000, 9600, 10000, 10000},  // and then back on the old beat
  };
  for (const Case& c : cases) {
    const PollSchedule s = nextPoll(at(c.last), at(c.now), 2s);
    EXPECT_EQ(s.at, at(c.wantAt)) << c.last << " " << c.now;
    EXPECT_EQ(s.tick, at(c.wantTick)) << c.last << " " << c.now;
  }
}

}  // namespace
}  // namespace tw
