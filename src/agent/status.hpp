#pragma once

#include <functional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tw {

struct EnrollStart;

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
};

// {"state":...,"gpu":...,"models":[...],"error":...,"verification_uri":...,"user_code":...}
// compact, HTML-safe escaped, no line end.
std::string encodeIpcResponse(const ipcResponse& r);
Result<ipcResponse> decodeIpcResponse(std::string_view text);

// What the agent is doing right now. One instance per process, `tracker`.
// Every field is read and written under mu; the connection's cancel
// function is always called after mu has been released.
class statusTracker {
 public:
  using CancelFn = std::function<void()>;

  void setState(std::string_view state);
  // Sets state unless the current state is guard.
  void setStateIfNot(std::string_view state, std::string_view guard);
  void setError(const Error& err);
  void setModels(const std::vector<std::string>& models);
  void setGPU(std::string gpu);
  void setConnCancel(CancelFn cancel);
  bool isPaused() const;

  // The operations the control pipe drives.
  void Pause();
  void Resume();
  void Reconnect();
  ipcResponse Status() const;
  // Starts a device enrollment and finishes it in the background.
  Result<EnrollStart> StartEnroll();

 private:
  mutable std::shared_mutex mu;
  agentState state{kStateUnenrolled};
  std::string gpu;
  std::vector<std::string> models;
  std::string errMsg;
  bool paused = false;
  CancelFn connCancel;
};

// The process-wide status tracker.
extern statusTracker tracker;

}  // namespace tw
