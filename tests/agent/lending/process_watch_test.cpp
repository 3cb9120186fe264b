/*
 * Tests the program watch: parsing the setting, picking the running program, and turning scans
 * into busy and clear events. The timing tests run watchPrograms on the calling thread with a
 * scripted process list and a clock that jumps to each requested wake-up, so they take no real
 * time and compare exact ticks. The last two tests use the system's own process list and a real
 * program instead.
 */
#include "agent/lending/process_watch.hpp"

#include <gtest/gtest.h>

#include "agent/lending/watch_test_program.hpp"
#include "base/process.hpp"
#include "support/log_capture.hpp"

namespace tw {
namespace {

using std::chrono::seconds;

TEST(ProcessWatchList, SplitsTrimsAndDropsEmptyItems) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"game.exe,obs64.exe", {"game.exe", "obs64.exe"}},
      {" game.exe , obs64.exe ", {"game.exe", "obs64.exe"}},
      {"game.exe,,\t,obs64.exe,", {"game.exe", "obs64.exe"}},
      {"My Game.exe", {"My Game.exe"}},  // blanks inside a name stay
      {"solo", {"solo"}},
      {"", {}},
      {" , ,", {}},
  };
  for (const auto& [setting, want] : cases) EXPECT_EQ(parseProgramList(setting), want) << setting;
}

TEST(ProcessWatchList, TheFirstRunningProgramInTheListsOrder) {
  const std::vector<std::string> programs = {"game.exe", "obs64.exe"};
  // obs64.exe comes first among the running names, yet game.exe wins because the order of the
  // configured list decides.
  EXPECT_EQ(firstRunning(programs, {"svchost.exe", "obs64.exe", "game.exe"}), "game.exe");
  EXPECT_EQ(firstRunning(programs, {"svchost.exe", "obs64.exe"}), "obs64.exe");
  // Names must match whole: neither a longer name nor one without its extension counts.
  EXPECT_EQ(firstRunning(programs, {"svchost.exe", "game.exe.bak", "game"}), std::nullopt);
  EXPECT_EQ(firstRunning({}, {"game.exe"}), std::nullopt);
}

// One scan of the script: the names listed, or a failed listing.
struct Scan {
  std::vector<std::string> names;
  bool fails = false;
};

// One event as the watch reported it, with the index of the scan that caused it.
struct Seen {
  std::size_t tick;
  bool busy;
  std::string program;
  bool operator==(const Seen&) const = default;
};

// Runs watchPrograms over a scripted process list on a clock that only the
// waits move: tick i happens at start + i * interval. Returns each change
// with the tick it came at.
std::vector<Seen> runScript(const std::vector<Scan>& script, Duration interval,
                            Duration resumeAfter, std::vector<Clock::time_point>* wakes = nullptr) {
  const Clock::time_point start{};
  Clock::time_point now = start;
  std::size_t tick = 0;
  ProgramWatchOptions options;
  options.programs = {"game.exe", "obs64.exe"};
  options.interval = interval;
  options.resumeAfter = resumeAfter;
  options.now = [&] { return now; };
  options.listProcesses = [&]() -> Result<std::vector<std::string>> {
    // at() throws if the watch scans again after the script has ended.
    const Scan& scan = script.at(tick);
    if (scan.fails) return Unexpected(Error("listing failed"));
    return scan.names;
  };
  options.sleepUntil = [&](const Context&, Clock::time_point t) {
    if (wakes) wakes->push_back(t);
    // Time moves straight to the requested wake-up, so a wrong wake-up time shows in the ticks of
    // the events. Returning false after the last scan ends the watch: a script of 8 scans stops
    // when tick reaches 8.
    now = t;
    return ++tick < script.size();
  };
  std::vector<Seen> seen;
  watchPrograms(Context::background(), options, [&](const ProgramEvent& e) {
    // Events come between a scan and the wait after it, so tick still names the scan that caused
    // them.
    seen.push_back({tick, e.busy, e.program});
  });
  // A watch that returned early would leave tick short, and an empty result could then pass for a
  // quiet script.
  EXPECT_EQ(tick, script.size()) << "the watch ended before the script";
  return seen;
}

TEST(ProcessWatchHoldOff, BusyAtOnceClearOnlyAfterTheDelay) {
  const Scan none{{"explorer.exe"}};
  const Scan game{{"explorer.exe", "game.exe"}};
  const Scan obs{{"obs64.exe"}};
  const Scan failed{{}, true};
  // Builds a script from runs of equal scans: {2, none}, {3, game} gives two scans without the
  // game, then three with it.
  auto script = [](std::initializer_list<std::pair<std::size_t, Scan>> runs) {
    std::vector<Scan> s;
    for (const auto& [n, scan] : runs) s.insert(s.end(), n, scan);
    return s;
  };
  // The delay counts from the first scan that misses the program, not from the last that saw it.
  // In the second case the game runs at ticks 2 to 4 and is first missed at tick 5, 10 s in; the
  // clear comes at tick 10, 20 s in. With only five empty scans after tick 0, the absence spans
  // ticks 1 to 5, which is 8 s, so no clear comes.
  struct Case {
    const char* name;
    std::vector<Scan> scans;
    Duration resumeAfter;
    std::vector<Seen> want;
  };
  // Ticks are 2 s apart; a delay of 10 s is five ticks of absence.
  const std::vector<Case> cases = {
      {"never runs", script({{8, none}}), seconds(10), {}},
      {"runs, then gone for the delay",
       script({{2, none}, {3, game}, {8, none}}),
       seconds(10),
       {{2, true, "game.exe"}, {10, false, "game.exe"}}},
      {"gone for less than the delay",
       script({{1, game}, {5, none}}),
       seconds(10),
       {{0, true, "game.exe"}}},
      {"back during the delay: the count starts again",
       script({{1, game}, {4, none}, {1, game}, {6, none}}),
       seconds(10),
       {{0, true, "game.exe"}, {11, false, "game.exe"}}},
      {"a failed scan restarts the count",
       script({{1, game}, {3, none}, {1, failed}, {6, none}}),
       seconds(10),
       {{0, true, "game.exe"}, {10, false, "game.exe"}}},
      {"another program keeps it busy; clear names the last one",
       script({{2, game}, {2, obs}, {6, none}}),
       seconds(10),
       {{0, true, "game.exe"}, {9, false, "obs64.exe"}}},
      {"no delay: clear at the first scan without one",
       script({{1, game}, {1, none}, {1, game}, {1, none}}),
       seconds(0),
       {{0, true, "game.exe"},
        {1, false, "game.exe"},
        {2, true, "game.exe"},
        {3, false, "game.exe"}}},
      {"failures alone change nothing", script({{3, failed}, {2, none}}), seconds(0), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log;  // the failed scans' lines
    EXPECT_EQ(runScript(c.scans, seconds(2), c.resumeAfter), c.want);
  }
}

TEST(ProcessWatchHoldOff, ScansKeepToTheirTicks) {
  std::vector<Clock::time_point> wakes;
  // Four empty scans give four waits, the last of which ends the watch. Each wake-up must lie a
  // whole number of intervals from the start.
  runScript(std::vector<Scan>(4), seconds(2), seconds(60), &wakes);
  const Clock::time_point start{};
  EXPECT_EQ(wakes, (std::vector<Clock::time_point>{start + seconds(2), start + seconds(4),
                                                   start + seconds(6), start + seconds(8)}));
}

TEST(ProcessWatchHoldOff, AFailingListIsLoggedOnceUntilItReadsAgain) {
  testing::LogCapture log;
  const Scan failed{{}, true};
  // Three failures in a row give one line, the first good scan gives the recovery line, the second
  // good scan is silent, and the final failure is logged anew.
  runScript({failed, failed, failed, Scan{}, Scan{}, failed}, seconds(2), seconds(60));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "watching for programs: listing failed",
                             "watching for programs: the process list reads again",
                             "watching for programs: listing failed",
                         }));
}

TEST(ProcessWatch, WithNoProgramsThereIsNothingToWatch) {
  ProgramWatchOptions options;
  bool listed = false;
  // programs stays empty, so the watch has to return by itself without asking for the list even
  // once.
  options.listProcesses = [&]() -> Result<std::vector<std::string>> {
    listed = true;
    return std::vector<std::string>{};
  };
  watchPrograms(Context::background(), options, [](const ProgramEvent&) {});
  EXPECT_FALSE(listed);
}

TEST(ProcessWatch, TheSystemsListHoldsThisProcess) {
  auto names = runningProcessNames();
  ASSERT_TRUE(names) << names.error().message();
  auto self = executablePath();
  ASSERT_TRUE(self) << self.error().message();
  // Cuts at either kind of separator, so it works for paths of both systems. Without a separator,
  // npos + 1 wraps to 0 and the whole path is kept.
  const std::string file = self->substr(self->find_last_of("/\\") + 1);
  EXPECT_EQ(firstRunning({file}, *names), file);
  EXPECT_GT(names->size(), 1u);
}

TEST(ProcessWatch, ARealProgramIsSeenWhileItRuns) {
  // The cases come from the platform's own test file, since how names are shortened or compared
  // differs between systems.
  testing::expectSeenWhileRunning(realProgramCases());
}

}  // namespace
}  // namespace tw
