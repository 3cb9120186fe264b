#include "agent/tray/tray_model.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "support/fake_tray.hpp"

namespace tw {
namespace {

using namespace std::chrono_literals;
using testing::answer;
using testing::kEllipsis;
using testing::kTipTitle;

TEST(TrayDisplay, EachStateHasItsTooltipAndEntries) {
  struct Case {
    ipcResponse status;
    std::string pending;
    std::string tooltip;
    bool pauseShown, connectEnabled, keepCode;
  };
  const std::vector<Case> cases = {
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
    EXPECT_EQ(d.tooltip, c.tooltip) << c.status.State;
    EXPECT_EQ(d.pauseShown, c.pauseShown) << c.status.State;
    EXPECT_EQ(d.connectEnabled, c.connectEnabled) << c.status.State;
    EXPECT_EQ(d.keepPendingCode, c.keepCode) << c.status.State;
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
    if (c.changesTooltip) EXPECT_EQ(shown.tooltip, c.tooltip) << c.name;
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
