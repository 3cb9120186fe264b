#pragma once

#include <functional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/core/enroll_start.hpp"
#include "agent/core/relay_stats.hpp"
#include "base/error.hpp"
#include "base/listeners.hpp"

namespace tw {

// The agent's state as the status shows it.
using agentState = std::string;
inline constexpr std::string_view kStateUnenrolled = "unenrolled";
inline constexpr std::string_view kStateConnecting = "connecting";
inline constexpr std::string_view kStateConnected = "connected";
inline constexpr std::string_view kStatePaused = "paused";
inline constexpr std::string_view kStateError = "error";

// A status snapshot; also the control pipe's answer. Every member but State
// is left out of the JSON when empty.
struct ipcResponse {
  agentState State;
  std::string GPU;
  std::vector<std::string> Models;
  std::string Error;
  std::string VerificationURI;
  std::string UserCode;
  // Added after the members above, each left out when empty, so that
  // readers of the members above see what they always saw:
  // why the agent steps aside on its own ("game.exe"; "a full-screen
  // application"), whether the user's own Pause holds, and the GPU's
  // memory as the hello advertises it.
  std::string PausedWhile;
  bool UserPaused = false;
  std::int64_t VRAMMb = 0;
};

// The operations through which the control pipe drives the agent. The
// status tracker implements them; the pipe server, the service host and
// tests see only this.
class agentStatus {
 public:
  virtual ~agentStatus() = default;
  virtual void Pause() = 0;
  virtual void Reconnect() = 0;
  virtual void Resume() = 0;
  // Starts a device enrollment, answers with the page and the code, and
  // waits for the user's confirmation in the background.
  virtual Result<EnrollStart> StartEnroll() = 0;
  virtual ipcResponse Status() const = 0;
  // What the agent has lent since it started; nothing where nothing counts.
  virtual RelayStatsSnapshot Stats() const { return {}; }
  // A user's session reports a full-screen application (a game, a
  // presentation) in front; the agent steps aside while such reports come.
  // Ignored where nothing watches for it.
  virtual void FullScreenSeen() {}
};

// What the agent is doing right now. One instance per agent process, owned
// by the composition root and lent by reference to whatever writes or reads
// it. Every field is read and written under mu; the connection's cancel
// function is always called after mu has been released.
class statusTracker final : public agentStatus {
 public:
  using CancelFn = std::function<void()>;
  // Makes the live session refuse new requests and close once those in
  // flight are done (within a grace period).
  using DrainFn = std::function<void()>;
  // Starts an enrollment on this tracker's behalf (see StartEnroll).
  using EnrollFn = std::function<Result<EnrollStart>(statusTracker&)>;

  // Without enroll, StartEnroll fails: there is nothing to enroll with.
  explicit statusTracker(EnrollFn enroll = {});

  void setState(std::string_view state);
  // Sets state unless the current state is guard.
  void setStateIfNot(std::string_view state, std::string_view guard);
  void setError(const Error& err);
  void setModels(const std::vector<std::string>& models);
  void setGPU(std::string gpu);
  void setConnCancel(CancelFn cancel);
  void setConnDrain(DrainFn drain);
  void setVRAM(std::int64_t mb);
  // Serving waits while the user paused the agent or it steps aside on its
  // own; the user's Resume clears only the first.
  bool isPaused() const;

  // The agent steps aside on its own, for the reason given (the program
  // that runs): the state becomes "paused" and the live session drains.
  // Until autoResume, serving stays off whatever the user does.
  void autoPause(std::string reason);
  void autoResume();
  // Whoever reported a full-screen application gets it to the watch that
  // decides (see FullScreenSeen); none: the report is dropped.
  using FullScreenFn = std::function<void()>;
  void onFullScreen(FullScreenFn fn);

  // Calls fn each time isPaused changes (the user's Pause or Resume, the
  // agent stepping aside or back), on the thread that made the change and
  // after mu has been released, until the registration is destroyed.
  [[nodiscard]] std::unique_ptr<Listeners::Registration> onPauseChange(std::function<void()> fn);

  // The counts of what was lent; the relay reports to it.
  RelayStats& stats() noexcept { return stats_; }

  void Pause() override;
  void Resume() override;
  void Reconnect() override;
  ipcResponse Status() const override;
  Result<EnrollStart> StartEnroll() override;
  RelayStatsSnapshot Stats() const override;
  void FullScreenSeen() override;

 private:
  bool pausedLocked() const { return paused || !autoReason.empty(); }

  const EnrollFn enroll;
  mutable std::shared_mutex mu;
  agentState state{kStateUnenrolled};
  std::string gpu;
  std::vector<std::string> models;
  std::string errMsg;
  bool paused = false;
  CancelFn connCancel;
  DrainFn connDrain;
  std::string autoReason;  // empty: not stepping aside
  std::int64_t vramMb = 0;
  FullScreenFn fullScreen;
  Listeners pauseListeners;
  RelayStats stats_;
};

}  // namespace tw
