#include "agent/status.hpp"

#include <mutex>

#include "base/json_record.hpp"

namespace tw {

namespace {

constexpr auto kIpcResponse =
    json::record<ipcResponse>("status")
        .field("state", &ipcResponse::State)
        .field("gpu", &ipcResponse::GPU, json::omitEmpty)
        .field("models", &ipcResponse::Models, json::omitEmpty)
        .field("error", &ipcResponse::Error, json::omitEmpty)
        .field("verification_uri", &ipcResponse::VerificationURI, json::omitEmpty)
        .field("user_code", &ipcResponse::UserCode, json::omitEmpty);

}  // namespace

std::string encodeIpcResponse(const ipcResponse& r) {
  std::string out;
  json::encodeRecord(out, kIpcResponse, r);
  return out;
}

Result<ipcResponse> decodeIpcResponse(std::string_view text) {
  return json::decodeRecord(text, kIpcResponse);
}

statusTracker::statusTracker(EnrollFn e) : enroll(std::move(e)) {}

Result<EnrollStart> statusTracker::StartEnroll() {
  if (!enroll) return Unexpected(Error("enrollment is not available in this process"));
  return enroll(*this);
}

void statusTracker::setState(std::string_view s) {
  std::unique_lock lock(mu);
  state = s;
  errMsg.clear();
}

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

bool statusTracker::isPaused() const {
  std::shared_lock lock(mu);
  return paused;
}

void statusTracker::Pause() {
  CancelFn cancel;
  {
    std::unique_lock lock(mu);
    paused = true;
    state = kStatePaused;
    cancel = connCancel;
  }
  if (cancel) cancel();
}

void statusTracker::Resume() {
  std::unique_lock lock(mu);
  paused = false;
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
  std::shared_lock lock(mu);
  r.State = state;
  r.GPU = gpu;
  r.Models = models;
  r.Error = errMsg;
  return r;
}

}  // namespace tw
