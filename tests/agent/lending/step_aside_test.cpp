#include "agent/lending/step_aside.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace tw {
namespace {

using namespace std::chrono_literals;

// A watch over scripted processes and a clock the test moves.
class StepAsideTest : public ::testing::Test {
 protected:
  StepAside make(std::vector<std::string> programs) {
    return StepAside(tracker, StepAsideOptions{
                                  .programs = std::move(programs),
                                  .resumeAfter = 60s,
                                  .listProcesses = [this]() -> Result<std::vector<std::string>> {
                                    if (failScan) return Unexpected(Error("snapshot failed"));
                                    return running;
                                  },
                                  .now = [this] { return now; },
                              });
  }
  std::string reason() { return tracker.Status().PausedWhile; }

  testing::LogCapture log;
  statusTracker tracker;
  std::vector<std::string> running;
  bool failScan = false;
  Clock::time_point now = Clock::time_point() + 1h;
};

TEST_F(StepAsideTest, AListedProgramPausesAtOnceAndServingWaitsOutTheDelay) {
  StepAside watch = make({"game.exe", "obs64.exe"});
  running = {"explorer.exe"};
  watch.check();
  EXPECT_FALSE(tracker.isPaused());
  running = {"explorer.exe", "obs64.exe"};
  watch.check();
  EXPECT_TRUE(tracker.isPaused());
  EXPECT_EQ(reason(), "obs64.exe");
  EXPECT_EQ(tracker.Status().State, "paused");
  running = {"explorer.exe"};
  now += 2s;
  watch.check();  // gone since now
  now += 58s;
  watch.check();
  EXPECT_TRUE(tracker.isPaused()) << "59 s after the program ended";
  now += 2s;
  watch.check();
  EXPECT_FALSE(tracker.isPaused());
  EXPECT_EQ(reason(), "");
  EXPECT_EQ(log.count("stepping aside while obs64.exe runs \xe2\x80\x94 new requests are refused, "
                      "and the session closes once those in flight are done"),
            1u);
  EXPECT_EQ(log.count("obs64.exe has not run for 1m0s \xe2\x80\x94 serving again"), 1u);
}

TEST_F(StepAsideTest, AFailedScanSeesNothingAndIsToldOnce) {
  StepAside watch = make({"game.exe"});
  running = {"game.exe"};
  watch.check();
  failScan = true;
  for (int i = 0; i < 40; ++i) {
    now += 2s;
    watch.check();
  }
  EXPECT_TRUE(tracker.isPaused()) << "failed scans do not count as the program gone";
  EXPECT_EQ(log.count("watching for programs: snapshot failed"), 1u);
}

TEST_F(StepAsideTest, FullScreenReportsPauseAtOnceAndLapseAfterTheDelay) {
  StepAside watch = make({});
  watch.fullScreenSeen();
  EXPECT_TRUE(tracker.isPaused());
  EXPECT_EQ(reason(), "a full-screen application");
  // The tray reports every 2 s while it lasts.
  for (int i = 0; i < 10; ++i) {
    now += 2s;
    watch.fullScreenSeen();
    watch.check();
  }
  EXPECT_TRUE(tracker.isPaused());
  // Then the reports stop: the last one counts for 5 s, and the delay runs
  // from the first look that finds none.
  now += 4s;
  watch.check();
  EXPECT_TRUE(tracker.isPaused());
  now += 2s;
  watch.check();  // none for 6 s: gone from now
  now += 58s;
  watch.check();
  EXPECT_TRUE(tracker.isPaused());
  now += 2s;
  watch.check();
  EXPECT_FALSE(tracker.isPaused());
  EXPECT_EQ(log.count("no full-screen application for 1m0s \xe2\x80\x94 serving again"), 1u);
}

TEST_F(StepAsideTest, AProgramAndAFullScreenApplicationCombine) {
  StepAside watch = make({"game.exe"});
  running = {"game.exe"};
  watch.check();
  watch.fullScreenSeen();
  EXPECT_EQ(reason(), "game.exe");  // the program names the reason
  running = {};
  for (int i = 0; i < 40; ++i) {
    now += 2s;
    watch.fullScreenSeen();
    watch.check();
  }
  // The game has been gone for long enough; the full-screen application
  // still holds the agent aside, and the reason says so.
  EXPECT_TRUE(tracker.isPaused());
  EXPECT_EQ(reason(), "a full-screen application");
}

TEST_F(StepAsideTest, TheUsersPauseIsNotTouched) {
  StepAside watch = make({"game.exe"});
  tracker.Pause();
  running = {"game.exe"};
  watch.check();
  running = {};
  now += 2s;
  watch.check();
  now += 60s;
  watch.check();
  EXPECT_EQ(reason(), "");
  EXPECT_TRUE(tracker.isPaused()) << "the user's own pause holds";
  EXPECT_TRUE(tracker.Status().UserPaused);
}

}  // namespace
}  // namespace tw
