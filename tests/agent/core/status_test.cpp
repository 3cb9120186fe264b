#include "agent/core/status.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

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
  }
  EXPECT_FALSE(decodeIpcResponse(R"({"state":1})"));
  EXPECT_FALSE(decodeIpcResponse("garbage"));
}

}  // namespace
}  // namespace tw
