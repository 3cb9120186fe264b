/*
 * Holds the agent's state under one shared mutex: changes take it exclusively, reads share it. Two
 * independent causes, the user's paused flag and a non-empty autoReason, make the agent paused,
 * and listeners hear only when the combined result flips. Callbacks are copied under the lock and
 * called after it is released, because one that calls back into the tracker would otherwise
 * deadlock.
 */
#include "agent/core/status.hpp"

#include <mutex>

namespace tw {

statusTracker::statusTracker(EnrollFn e) : enroll(std::move(e)) {}

Result<EnrollStart> statusTracker::StartEnroll() {
  if (!enroll) return Unexpected(Error("enrollment is not available in this process"));
  return enroll(*this);
}

void statusTracker::setState(std::string_view s) {
  std::unique_lock lock(mu);
  state = s;
  // An old error's text must not outlive the error state.
  errMsg.clear();
}

// Test and change share one lock, so no other thread can set guard in between.
void statusTracker::setStateIfNot(std::string_view s, std::string_view guard) {
  std::unique_lock lock(mu);
  if (state == guard) return;
  state = s;
  errMsg.clear();
}

void statusTracker::setError(const Error& err) {
  std::unique_lock lock(mu);
  state = kStateError;
  errMsg = err.message();
}

void statusTracker::setModels(const std::vector<std::string>& m) {
  std::vector<std::string> copy(m);
  std::unique_lock lock(mu);
  models = std::move(copy);
}

void statusTracker::setGPU(std::string g) {
  std::unique_lock lock(mu);
  gpu = std::move(g);
}

void statusTracker::setConnCancel(CancelFn cancel) {
  std::unique_lock lock(mu);
  connCancel = std::move(cancel);
}

void statusTracker::setConnDrain(DrainFn drain) {
  std::unique_lock lock(mu);
  connDrain = std::move(drain);
}

void statusTracker::setVRAM(std::int64_t mb) {
  std::unique_lock lock(mu);
  vramMb = mb;
}

bool statusTracker::isPaused() const {
  std::shared_lock lock(mu);
  return pausedLocked();
}

std::unique_ptr<Listeners::Registration> statusTracker::onPauseChange(std::function<void()> fn) {
  return pauseListeners.add(std::move(fn));
}

// reason must not be empty: pausedLocked reads an empty one as not stepping aside. The drain runs
// even if the user had already paused.
void statusTracker::autoPause(std::string reason) {
  DrainFn drain;
  bool changed = false;
  {
    std::unique_lock lock(mu);
    changed = !pausedLocked();
    autoReason = std::move(reason);
    state = kStatePaused;
    drain = connDrain;
  }
  if (drain) drain();
  if (changed) pauseListeners.notify();
}

// With the user's Pause still in force nothing flips and nobody is notified. state stays "paused"
// until a later setter replaces it.
void statusTracker::autoResume() {
  bool changed = false;
  {
    std::unique_lock lock(mu);
    const bool before = pausedLocked();
    autoReason.clear();
    changed = before != pausedLocked();
  }
  if (changed) pauseListeners.notify();
}

void statusTracker::onFullScreen(FullScreenFn fn) {
  std::unique_lock lock(mu);
  fullScreen = std::move(fn);
}

void statusTracker::FullScreenSeen() {
  FullScreenFn fn;
  {
    std::shared_lock lock(mu);
    fn = fullScreen;
  }
  if (fn) fn();
}

RelayStatsSnapshot statusTracker::Stats() const { return stats_.snapshot(); }

void statusTracker::Pause() {
  CancelFn cancel;
  bool changed = false;
  {
    std::unique_lock lock(mu);
    changed = !pausedLocked();
    paused = true;
    state = kStatePaused;
    // Unlike autoPause, which drains, this takes the cancel function.
    cancel = connCancel;
  }
  if (cancel) cancel();
  if (changed) pauseListeners.notify();
}

void statusTracker::Resume() {
  bool changed = false;
  {
    std::unique_lock lock(mu);
    const bool before = pausedLocked();
    paused = false;
    changed = before != pausedLocked();
  }
  if (changed) pauseListeners.notify();
}

void statusTracker::Reconnect() {
  CancelFn cancel;
  {
    std::shared_lock lock(mu);
    cancel = connCancel;
  }
  if (cancel) cancel();
}

ipcResponse statusTracker::Status() const {
  ipcResponse r;
  // One lock over all the reads keeps the state and its error text from the same moment.
  std::shared_lock lock(mu);
  r.State = state;
  r.GPU = gpu;
  r.Models = models;
  r.Error = errMsg;
  r.PausedWhile = autoReason;
  r.UserPaused = paused;
  r.VRAMMb = vramMb;
  return r;
}

}  // namespace tw
