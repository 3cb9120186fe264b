#include "agent/control/status_codec.hpp"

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

}  // namespace tw
