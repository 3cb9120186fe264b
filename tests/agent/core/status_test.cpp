#include "agent/core/status.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "agent/control/status_codec.hpp"

namespace tw {
namespace {

TEST(StatusTracker, FreshTrackerIsUnenrolledAndEmpty) {
  statusTracker t;
  ipcResponse r = t.Status();
  EXPECT_EQ(r.State, "unenrolled");
  EXPECT_EQ(r.GPU, "");
  EXPECT_TRUE(r.Models.empty());
  EXPECT_EQ(r.Error, "");
  EXPECT_FALSE(t.isPaused());
}

TEST(StatusTracker, ErrorTextFollowsStateChanges) {
  statusTracker t;
  t.setError(Error("dial failed"));
  EXPECT_EQ(t.Status().State, "error");
  EXPECT_EQ(t.Status().Error, "dial failed");
  t.Pause();  // keeps the error text
  EXPECT_EQ(t.Status().State, "paused");
  EXPECT_EQ(t.Status().Error, "dial failed");
  t.setState(kStatePaused);  // the supervisor's pause poll clears it
  EXPECT_EQ(t.Status().Error, "");
  t.setError(Error("again"));
  t.setState(kStateConnecting);
  EXPECT_EQ(t.Status().Error, "");
}

struct GuardCase {
  std::string before;
  std::string after;
};

TEST(StatusTracker, SetStateIfNotLeavesTheGuardedState) {
  const std::vector<GuardCase> cases = {
      {"connecting", "connecting"}, {"connected", "unenrolled"},  {"error", "unenrolled"},
      {"paused", "unenrolled"},     {"unenrolled", "unenrolled"},
  };
  for (const auto& c : cases) {
    statusTracker t;
    t.setState(c.before);
    t.setStateIfNot(kStateUnenrolled, kStateConnecting);
    EXPECT_EQ(t.Status().State, c.after) << c.before;
  }
  statusTracker t;
  t.setState(kStateConnecting);
  t.setStateIfNot(kStateUnenrolled, kStateConnecting);
  EXPECT_EQ(t.Status().Error, "");
  t.setError(Error("x"));
  t.setStateIfNot(kStateUnenrolled, kStateConnecting);
  EXPECT_EQ(t.Status().State, "unenrolled");
  EXPECT_EQ(t.Status().Error, "");
}

TEST(StatusTracker, PauseResumeReconnectAndTheConnectionCancel) {
  statusTracker t;
  int calls = 0;
  t.Reconnect();  // no connection: nothing happens
  t.Resume();     // not paused: nothing changes
  EXPECT_EQ(t.Status().State, "unenrolled");
  EXPECT_FALSE(t.isPaused());

  t.setConnCancel([&] { ++calls; });
  t.setState(kStateConnected);
  t.Reconnect();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(t.Status().State, "connected");
  t.Pause();
  t.Pause();  // twice: the cancel is called twice
  EXPECT_EQ(calls, 3);
  EXPECT_TRUE(t.isPaused());
  t.Resume();
  EXPECT_FALSE(t.isPaused());
  EXPECT_EQ(t.Status().State, "paused");  // until the supervisor's next attempt
  t.setConnCancel(nullptr);
  t.Pause();
  EXPECT_EQ(calls, 3);
}

TEST(StatusTracker, CancelIsCalledAfterTheLockIsReleased) {
  statusTracker t;
  std::atomic<bool> sawStatus{false};
  // A cancel that reads the tracker would deadlock if it ran under the lock.
  t.setConnCancel([&] {
    t.Status();
    t.setConnCancel(nullptr);
    sawStatus = true;
  });
  t.Pause();
  EXPECT_TRUE(sawStatus);
  sawStatus = false;
  t.setConnCancel([&] {
    t.setError(Error("reconnect"));
    sawStatus = true;
  });
  t.Reconnect();
  EXPECT_TRUE(sawStatus);
}

TEST(StatusTracker, SnapshotSharesNothing) {
  statusTracker t;
  std::vector<std::string> models = {"llama3:8b", "qwen2:7b"};
  t.setModels(models);
  models.push_back("mutated");  // the caller's list is not kept
  ipcResponse r = t.Status();
  t.setModels({"other"});
  EXPECT_EQ(r.Models, (std::vector<std::string>{"llama3:8b", "qwen2:7b"}));
  EXPECT_EQ(t.Status().Models, std::vector<std::string>{"other"});
  t.setModels({});
  EXPECT_TRUE(t.Status().Models.empty());
}

// Serving needs both the user's pause and the agent's own stepping aside
// to be clear; each is lifted only by its own side.
TEST(StatusTracker, UserPauseAndSteppingAsideCombine) {
  struct Step {
    const char* what;
    bool paused;  // isPaused after it
    bool userPaused;
    const char* pausedWhile;
  };
  statusTracker t;
  int drains = 0, cancels = 0;
  t.setConnDrain([&] { ++drains; });
  t.setConnCancel([&] { ++cancels; });
  auto run = [&](const std::string& what) {
    if (what == "game starts") t.autoPause("game.exe");
    if (what == "user pauses") t.Pause();
    if (what == "user resumes") t.Resume();
    if (what == "game ends") t.autoResume();
  };
  const std::vector<Step> steps = {
      {"game starts", true, false, "game.exe"},
      {"user resumes", true, false, "game.exe"},  // does not override the game
      {"user pauses", true, true, "game.exe"},
      {"game ends", true, true, ""},  // the user's pause still holds
      {"user resumes", false, false, ""},
      {"user pauses", true, true, ""},
      {"game starts", true, true, "game.exe"},
      {"user resumes", true, false, "game.exe"},
      {"game ends", false, false, ""},
  };
  for (const Step& s : steps) {
    run(s.what);
    EXPECT_EQ(t.isPaused(), s.paused) << s.what;
    ipcResponse r = t.Status();
    EXPECT_EQ(r.UserPaused, s.userPaused) << s.what;
    EXPECT_EQ(r.PausedWhile, s.pausedWhile) << s.what;
  }
  // Stepping aside drains the session; the user's Pause cuts it at once.
  EXPECT_EQ(drains, 2);
  EXPECT_EQ(cancels, 2);
}

TEST(StatusTracker, SteppingAsideShowsAsPausedWithItsReason) {
  statusTracker t;
  t.setState(kStateConnected);
  t.setVRAM(12288);
  t.autoPause("a full-screen application");
  ipcResponse r = t.Status();
  EXPECT_EQ(r.State, "paused");
  EXPECT_EQ(r.PausedWhile, "a full-screen application");
  EXPECT_FALSE(r.UserPaused);
  EXPECT_EQ(r.VRAMMb, 12288);
  // Resuming leaves the state to the supervisor's next attempt.
  t.autoResume();
  EXPECT_EQ(t.Status().State, "paused");
  EXPECT_EQ(t.Status().PausedWhile, "");
}

TEST(StatusTracker, FullScreenReportsGoToTheWatch) {
  statusTracker t;
  t.FullScreenSeen();  // nobody watches: dropped
  int seen = 0;
  t.onFullScreen([&] { ++seen; });
  t.FullScreenSeen();
  t.FullScreenSeen();
  EXPECT_EQ(seen, 2);
}

struct EncodeCase {
  ipcResponse r;
  std::string json;
};

TEST(IpcResponse, JsonKeysOrderAndOmission) {
  const std::vector<EncodeCase> cases = {
      {{.State = ""}, R"({"state":""})"},
      {{.State = "unenrolled"}, R"({"state":"unenrolled"})"},
      {{.State = "connected", .GPU = "RTX <4090>", .Models = {"a", "b"}},
       R"({"state":"connected","gpu":"RTX \u003c4090\u003e","models":["a","b"]})"},
      {{.State = "error", .Error = "a & b"}, R"({"state":"error","error":"a \u0026 b"})"},
      {{.State = "connecting", .VerificationURI = "https://x/device", .UserCode = "ABCD-EFGH"},
       R"({"state":"connecting","verification_uri":"https://x/device","user_code":"ABCD-EFGH"})"},
      // The members added later come after the others, and only when set.
      {{.State = "paused", .GPU = "g", .PausedWhile = "game.exe", .UserPaused = true,
        .VRAMMb = 24576},
       R"({"state":"paused","gpu":"g","paused_while":"game.exe","user_paused":true,)"
       R"("vram_mb":24576})"},
      {{.State = "connected", .VRAMMb = 8192}, R"({"state":"connected","vram_mb":8192})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encodeIpcResponse(c.r), c.json);
    auto back = decodeIpcResponse(c.json);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->State, c.r.State);
    EXPECT_EQ(back->GPU, c.r.GPU);
    EXPECT_EQ(back->Models, c.r.Models);
    EXPECT_EQ(back->Error, c.r.Error);
    EXPECT_EQ(back->VerificationURI, c.r.VerificationURI);
    EXPECT_EQ(back->UserCode, c.r.UserCode);
    EXPECT_EQ(back->PausedWhile, c.r.PausedWhile);
    EXPECT_EQ(back->UserPaused, c.r.UserPaused);
    EXPECT_EQ(back->VRAMMb, c.r.VRAMMb);
  }
  EXPECT_FALSE(decodeIpcResponse(R"({"state":1})"));
  EXPECT_FALSE(decodeIpcResponse("garbage"));
}

// Listeners hear when serving pauses or may resume, and only then: a
// second reason to pause, or a Resume that leaves the agent aside, changes
// nothing they need to act on. Their registration ends their listening.
TEST(StatusTracker, PauseListenersHearEachChangeOfPaused) {
  struct Step {
    const char* what;
    std::function<void(statusTracker&)> apply;
    bool heard;
  };
  const std::vector<Step> steps = {
      {"Pause", [](statusTracker& t) { t.Pause(); }, true},
      {"Pause again", [](statusTracker& t) { t.Pause(); }, false},
      {"autoPause while paused", [](statusTracker& t) { t.autoPause("game.exe"); }, false},
      {"Resume while aside", [](statusTracker& t) { t.Resume(); }, false},
      {"autoResume", [](statusTracker& t) { t.autoResume(); }, true},
      {"Resume while serving", [](statusTracker& t) { t.Resume(); }, false},
      {"autoPause", [](statusTracker& t) { t.autoPause("game.exe"); }, true},
      {"autoResume again", [](statusTracker& t) { t.autoResume(); }, true},
      {"Reconnect", [](statusTracker& t) { t.Reconnect(); }, false},
  };
  statusTracker t;
  std::atomic<int> heard{0};
  std::atomic<bool> pausedWhenHeard{false};
  auto registration = t.onPauseChange([&] {
    ++heard;
    pausedWhenHeard = t.isPaused();
  });
  for (const Step& step : steps) {
    const int before = heard;
    step.apply(t);
    EXPECT_EQ(heard - before, step.heard ? 1 : 0) << step.what;
    if (step.heard) {
      EXPECT_EQ(pausedWhenHeard, t.isPaused()) << step.what;
    }
  }
  registration.reset();
  const int before = heard;
  t.Pause();
  EXPECT_EQ(heard, before) << "heard after the registration ended";
}

// Ending a registration while its function runs on another thread waits
// for the function to return, so it may use what its owner lends it.
TEST(StatusTracker, EndingAPauseRegistrationWaitsForARunningCall) {
  statusTracker t;
  std::atomic<bool> inside{false};
  std::atomic<bool> returned{false};
  auto registration = t.onPauseChange([&] {
    inside = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    returned = true;
  });
  std::jthread pauser([&] { t.Pause(); });
  while (!inside) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  registration.reset();
  EXPECT_TRUE(returned) << "the registration ended while its function still ran";
}

}  // namespace
}  // namespace tw
