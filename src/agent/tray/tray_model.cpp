#include "agent/tray/tray_model.hpp"

#include "agent/core/identity.hpp"

namespace tw {

std::string titled(std::string_view rest) {
  std::string out(identity::kTrayTitle);
  out += " \xe2\x80\x94 ";
  out += rest;
  return out;
}

std::string enterCodeTooltip(std::string_view code) {
  return titled("enter code " + std::string(code) + " at the page that just opened");
}

TrayDisplay displayFor(const ipcResponse& status, std::string_view pendingCode) {
  TrayDisplay d;
  const std::string& state = status.State;
  if (state == kStateError) {
    d.tooltip = titled("error: " + status.Error);
  } else if (state == kStatePaused) {
    d.tooltip = titled("paused");
    d.pauseShown = false;
  } else if (state == kStateConnected) {
    d.tooltip = titled("connected (" + status.GPU + ")");
  } else if (state == kStateConnecting) {
    d.tooltip =
        pendingCode.empty() ? titled("connecting\xe2\x80\xa6") : enterCodeTooltip(pendingCode);
    d.connectEnabled = false;
    d.keepPendingCode = true;
  } else {
    d.tooltip = titled("not connected");
  }
  return d;
}

void TrayState::setPendingUserCode(std::string code) {
  std::lock_guard lock(mu);
  pendingUserCode = std::move(code);
  ++codeGeneration;
}

std::string TrayState::getPendingUserCode() const {
  std::lock_guard lock(mu);
  return pendingUserCode;
}

std::uint64_t TrayState::generation() const {
  std::lock_guard lock(mu);
  return codeGeneration;
}

void TrayState::settlePoll(const Result<ipcResponse>& status, std::uint64_t asked,
                           const std::function<void(const TrayDisplay&)>& show) {
  std::lock_guard lock(mu);
  TrayDisplay d;
  if (status) {
    d = displayFor(*status, pendingUserCode);
  } else {
    // Everything else keeps its last state until the agent answers again.
    d.tooltip = kTipUnreachable;
    d.changesEntries = false;
  }
  if (codeGeneration != asked) {
    // The Connect action set a code after this poll asked: the answer
    // predates the enrollment it started.
    d.changesTooltip = false;
  } else if (status && !d.keepPendingCode) {
    pendingUserCode.clear();
  }
  show(d);
}

bool ModelRefreshCadence::dueAfterSuccess() {
  if (++sinceModels < kPollsPerModelRefresh) return false;
  sinceModels = 0;
  return true;
}

PollSchedule nextPoll(Clock::time_point last, Clock::time_point now,
                      std::chrono::nanoseconds interval) {
  const Clock::time_point next = last + interval;
  if (now < next) return {next, next};
  // Late: run at once, taking the latest tick that has passed; the ones
  // before it are dropped.
  return {now, last + ((now - last) / interval) * interval};
}

}  // namespace tw
