/*
 * Tests the path comparison that recognises an icon entry as this program's, and the loop that
 * repeats the promote step until it finds the entry, fails, runs out of passes or is cancelled.
 * PromoteRun supplies a scripted path, pass and wait and counts the passes, so the loop runs
 * without a registry. The captured log then tells the silent endings from those that leave a line.
 */
#include "agent/tray/tray_promote.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/log_capture.hpp"

namespace tw {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;

TEST(SameExecutable, PlainPathsAndKnownFolderPaths) {
  const std::string own = "C:\\Program Files\\Tarnwick\\agent.exe";
  struct Case {
    std::string registered;
    bool want;
  };
  // After a braced prefix, the rest with its leading backslash has to be a tail of the own path,
  // ignoring case, and hold at least one folder: \Tarnwick\agent.exe fits, \agent.exe alone does
  // not.
  const std::vector<Case> cases = {
      {"C:\\Program Files\\Tarnwick\\agent.exe", true},
      {"c:\\PROGRAM FILES\\tarnwick\\AGENT.EXE", true},
      {"C:\\Program Files\\Other\\agent.exe", false},
      {"{6D809377-6AF0-444B-8957-A3773F02200E}\\Tarnwick\\agent.exe", true},
      {"{6D809377-6AF0-444B-8957-A3773F02200E}\\TARNWICK\\Agent.exe", true},
      {"{905E63B6-C1BF-494E-B29C-65B732D3D21A}\\Program Files\\Tarnwick\\agent.exe", true},
      {"{6D809377-6AF0-444B-8957-A3773F02200E}\\agent.exe", false},  // a bare file name
      {"{6D809377-6AF0-444B-8957-A3773F02200E}\\Other\\agent.exe", false},
      {"{6D809377-6AF0-444B-8957-A3773F02200E}Tarnwick\\agent.exe", false},  // no "}\"
      {"{6D809377\\Tarnwick\\agent.exe", false},
      {"{X}\\ick\\agent.exe", false},  // "ick" is no folder of the own path
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sameExecutable(c.registered, own), c.want) << c.registered;
  }
  // The text in the braces is no real GUID and the own path lies on another drive: the tail alone
  // decides.
  EXPECT_TRUE(sameExecutable("{GUID}\\Tarnwick\\agent.exe", "D:\\Apps\\tarnwick\\agent.exe"));
}

struct PromoteRun {
  int passes = 0;
  std::vector<Result<bool>> results;  // one per pass; the last repeats
  PromoteSteps steps;

  PromoteRun() {
    steps.executablePath = [] { return Result<std::string>("C:\\T\\agent.exe"); };
    // The lambda captures this, so a PromoteRun must not be copied or moved; the copy's steps
    // would still count in the old object.
    steps.pass = [this](std::string_view path) -> Result<bool> {
      EXPECT_EQ(path, "C:\\T\\agent.exe");
      // With results {false, true}, passes 0, 1 and 2 read entries 0, 1 and 1. results must be
      // filled before the loop runs, since size() - 1 wraps round for an empty vector.
      const std::size_t i = std::min<std::size_t>(passes++, results.size() - 1);
      return results[i];
    };
    steps.interval = 1ms;
  }
};

TEST(PromoteTrayIcon, StopsAtTheFirstPassThatFindsTheEntry) {
  LogCapture log;
  PromoteRun run;
  run.results = {false, false, true};
  promoteTrayIcon(Context::background(), run.steps);
  EXPECT_EQ(run.passes, 3);
  EXPECT_TRUE(log.lines().empty());
}

TEST(PromoteTrayIcon, GivesUpAfterThirtyPassesWithOneLine) {
  LogCapture log;
  PromoteRun run;
  run.results = {false};
  // 30 waits of 2 ms give the 60 ms checked below; without the last wait just 58 ms would be
  // certain.
  const auto start = Clock::now();
  run.steps.interval = 2ms;
  promoteTrayIcon(Context::background(), run.steps);
  EXPECT_EQ(run.passes, 30);
  // Each pass, the last one included, is followed by its wait.
  EXPECT_GE(Clock::now() - start, 60ms);
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"tray: notification-icon settings for C:\\T\\agent.exe never "
                                      "appeared; icon stays in the overflow"}));
}

TEST(PromoteTrayIcon, ErrorsAndAMissingPathEndItWithALine) {
  {
    LogCapture log;
    PromoteRun run;
    // The leading false carries the loop into a second pass, whose error ends it at once instead
    // of being retried.
    run.results = {false, Unexpected(Error("listing icon settings: access denied"))};
    promoteTrayIcon(Context::background(), run.steps);
    EXPECT_EQ(run.passes, 2);
    EXPECT_EQ(
        log.lines(),
        (std::vector<std::string>{"tray: promoting icon: listing icon settings: access denied"}));
  }
  {
    LogCapture log;
    PromoteRun run;
    // A pass would succeed if one were made, so the count of 0 shows that the path is resolved
    // first.
    run.results = {true};
    run.steps.executablePath = [] { return Result<std::string>(Unexpected(Error("gone"))); };
    promoteTrayIcon(Context::background(), run.steps);
    EXPECT_EQ(run.passes, 0);
    EXPECT_EQ(
        log.lines(),
        (std::vector<std::string>{"tray: cannot resolve own path, not promoting icon: gone"}));
  }
}

TEST(PromoteTrayIcon, QuittingEndsItWhereverItIs) {
  LogCapture log;
  PromoteRun run;
  run.results = {false};
  // With an hour between passes, the test can end in time just by the cancel cutting the wait
  // short.
  run.steps.interval = 1h;
  // Cancelled once the first pass is done, however slow the thread's start.
  std::atomic<bool> passed{false};
  // The capture copies the old pass before the assignment replaces it, so the wrapper calls the
  // counting pass and not itself.
  run.steps.pass = [&, pass = run.steps.pass](std::string_view path) {
    Result<bool> r = pass(path);
    passed = true;
    return r;
  };
  auto [ctx, cancel] = withCancel(Context::background());
  std::jthread t([&, c = ctx] { promoteTrayIcon(c, run.steps); });
  // The bounded wait lets a loop that makes no pass fail the count below instead of hanging the
  // test.
  for (int i = 0; i < 5000 && !passed; ++i) std::this_thread::sleep_for(1ms);
  cancel();
  // passes is a plain int written by the thread, so it may be read just after the join.
  t.join();
  EXPECT_EQ(run.passes, 1);
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace tw
