#include "agent/status.hpp"

#include <mutex>

#include "base/json.hpp"

namespace tw {

std::string encodeIpcResponse(const ipcResponse& r) {
  std::string out;
  json::Writer w(out);
  w.beginObject().key("state").string(r.State);
  if (!r.GPU.empty()) w.key("gpu").string(r.GPU);
  if (!r.Models.empty()) w.key("models").stringList(r.Models);
  if (!r.Error.empty()) w.key("error").string(r.Error);
  if (!r.VerificationURI.empty()) w.key("verification_uri").string(r.VerificationURI);
  if (!r.UserCode.empty()) w.key("user_code").string(r.UserCode);
  w.endObject();
  return out;
}

Result<ipcResponse> decodeIpcResponse(std::string_view text) {
  ipcResponse r;
  Error err = json::decodeObject(text, [&](std::string_view key, const json::Raw& v) -> Error {
    if (key == "state") return json::decode(v, r.State);
    if (key == "gpu") return json::decode(v, r.GPU);
    if (key == "models") return json::decode(v, r.Models);
    if (key == "error") return json::decode(v, r.Error);
    if (key == "verification_uri") return json::decode(v, r.VerificationURI);
    if (key == "user_code") return json::decode(v, r.UserCode);
    return {};
  });
  if (err) return Unexpected(err);
  return r;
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
