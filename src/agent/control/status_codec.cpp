#include "agent/control/status_codec.hpp"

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
}  // namespace tw
