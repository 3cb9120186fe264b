/*
 * Turns the agent's status and its lending counters into JSON text for the control pipe and back,
 * with one constant field table per record that both its encoder and its decoder use, so a member
 * renamed in a table changes both directions together.
 */
#include "agent/control/status_codec.hpp"

#include "base/json_record.hpp"

namespace tw {

namespace {

// Entry order is the order of the members in the text, so new ones go last. With only State
// filled, say "x", the text is {"state":"x"}.
constexpr auto kIpcResponse =
    json::record<ipcResponse>("status")
        .field("state", &ipcResponse::State)
        .field("gpu", &ipcResponse::GPU, json::omitEmpty)
        .field("models", &ipcResponse::Models, json::omitEmpty)
        .field("error", &ipcResponse::Error, json::omitEmpty)
        .field("verification_uri", &ipcResponse::VerificationURI, json::omitEmpty)
        .field("user_code", &ipcResponse::UserCode, json::omitEmpty)
        .field("paused_while", &ipcResponse::PausedWhile, json::omitEmpty)
        .field("user_paused", &ipcResponse::UserPaused, json::omitEmpty)
        .field("vram_mb", &ipcResponse::VRAMMb, json::omitEmpty);

constexpr auto kModelServed = json::record<ModelServed>("model")
                                  .field("model", &ModelServed::Model)
                                  .field("served", &ModelServed::Served);

// Nothing here has omitEmpty, so a count of 0 is still written. Each element of "models" goes
// through kModelServed, which must therefore be defined first, and becomes, say,
// {"model":"m","served":2}.
constexpr auto kRelayStats =
    json::record<RelayStatsSnapshot>("stats")
        .field("since", &RelayStatsSnapshot::Since)
        .field("sessions", &RelayStatsSnapshot::Sessions)
        .field("served", &RelayStatsSnapshot::Served)
        .field("refused", &RelayStatsSnapshot::Refused)
        .field("failed", &RelayStatsSnapshot::Failed)
        .field("canceled", &RelayStatsSnapshot::Canceled)
        .field("chunks", &RelayStatsSnapshot::Chunks)
        .field("bytes", &RelayStatsSnapshot::Bytes)
        .field("models", &RelayStatsSnapshot::Models, json::objectList(kModelServed))
        .field("connected_s", &RelayStatsSnapshot::ConnectedSeconds);

}  // namespace

std::string encodeIpcResponse(const ipcResponse& r) {
  std::string out;
  json::encodeRecord(out, kIpcResponse, r);
  return out;
}

Result<ipcResponse> decodeIpcResponse(std::string_view text) {
  // A decoding failure reaches the caller unchanged as the Result's error.
  return json::decodeRecord(text, kIpcResponse);
}

std::string encodeRelayStats(const RelayStatsSnapshot& s) {
  std::string out;
  json::encodeRecord(out, kRelayStats, s);
  return out;
}

Result<RelayStatsSnapshot> decodeRelayStats(std::string_view text) {
  return json::decodeRecord(text, kRelayStats);
}

}  // namespace tw
