/*
 * Turns the tunnel's frames into JSON lines and received messages back into structs. Constant
 * member tables tie JSON names to struct fields, and the encoders and decoders walk them, so a
 * change to a table changes the wire format. Sending goes from an encode overload through
 * encodeRecord to a closing line feed; receiving goes through decodeIncoming, which sorts members
 * between head and request, or through decodeWelcome. No state is kept between calls.
 */
#include "proto/frames.hpp"

#include "base/json_record.hpp"

namespace tw::proto {

// The transparent std::less<> lets lookupOp search with a string_view without building a
// std::string. The map is filled during dynamic initialization, so a static initializer in another
// source file cannot count on finding it ready.
const std::map<std::string, std::string, std::less<>> OpPaths = {
    {"chat", "/api/chat"},
    {"generate", "/api/generate"},
    {"embeddings", "/api/embeddings"},
};

std::optional<std::string_view> lookupOp(std::string_view op) {
  auto it = OpPaths.find(op);
  if (it == OpPaths.end()) return std::nullopt;
  // The view points into the map's own string, which stays in place as long as the constant map
  // lives.
  return std::string_view(it->second);
}

namespace {

// Each frame's members, in the order they are sent.

constexpr auto kEnvelope = json::record<Envelope>("envelope")
                               .field("t", &Envelope::T)
                               .field("id", &Envelope::ID, json::omitEmpty);

constexpr auto kCapabilities = json::record<Capabilities>("capabilities")
                                   .field("models", &Capabilities::Models)  // null: listing failed
                                   .field("gpu", &Capabilities::GPU)
                                   .field("vram_mb", &Capabilities::VRAMMb)
                                   .field("max_concurrency", &Capabilities::MaxConcurrency);

constexpr auto kHello =
    json::record<Hello>("hello")
        .field("t", &Hello::T)
        .field("protocol", &Hello::Protocol)
        .field("token", &Hello::Token)
        .field("agent_id", &Hello::AgentID)
        .field("agent_version", &Hello::AgentVersion)
        .field("capabilities", &Hello::Capabilities, json::object(kCapabilities));

constexpr auto kWelcome = json::record<Welcome>("welcome")
                              .field("t", &Welcome::T)
                              .field("session", &Welcome::Session)
                              .field("heartbeat_ms", &Welcome::HeartbeatMs)
                              .field("max_concurrency", &Welcome::MaxConcurrency)
                              .field("req_timeout_ms", &Welcome::ReqTimeoutMs);

// A request is the envelope's head (kEnvelope) and this body.
constexpr auto kReqBody = json::record<Req>("req")
                              .field("op", &Req::Op)
                              .field("stream", &Req::Stream)
                              .field("payload", &Req::Payload, json::rawValue);

constexpr auto kChunk = json::record<Chunk>("chunk")
                            .field("t", &Chunk::T)
                            .field("id", &Chunk::ID)
                            .field("delta", &Chunk::Delta, json::rawValue);

constexpr auto kUsage = json::record<Usage>("usage")
                            .field("prompt_tokens", &Usage::PromptTokens)
                            .field("eval_tokens", &Usage::EvalTokens)
                            .field("total_duration_ns", &Usage::TotalDurationNs)
                            .field("eval_duration_ns", &Usage::EvalDurationNs);

constexpr auto kEnd = json::record<End>("end")
                          .field("t", &End::T)
                          .field("id", &End::ID)
                          .field("usage", &End::Usage, json::object(kUsage));

constexpr auto kErr = json::record<Err>("err")
                          .field("t", &Err::T)
                          .field("id", &Err::ID)
                          .field("code", &Err::Code)
                          .field("message", &Err::Message);

// One frame per line.
template <class Table, class F>
void encodeLine(std::string& out, const Table& table, const F& f) {
  json::encodeRecord(out, table, f);
  out.push_back('\n');
}

}  // namespace

// An Envelope with T "ping" and an empty ID becomes {"t":"ping"} and a line feed.
void encode(std::string& out, const Envelope& f) { encodeLine(out, kEnvelope, f); }
void encode(std::string& out, const Hello& f) { encodeLine(out, kHello, f); }
void encode(std::string& out, const End& f) { encodeLine(out, kEnd, f); }
void encode(std::string& out, const Err& f) { encodeLine(out, kErr, f); }

// Does not use encodeLine because Delta goes in as raw JSON and can be refused: the early return
// keeps a stray line feed from following a failed record.
Error encode(std::string& out, const Chunk& f) {
  if (Error e = json::encodeRecord(out, kChunk, f)) return e;
  out.push_back('\n');
  return {};
}

Result<Incoming> decodeIncoming(std::string_view message) {
  Incoming in;
  Req r;
  // The request's own members count only for a "req", and only if the head
  // decodes: a bad one spoils the request, not the frame.
  Error reqErr;
  // Members may come in any order, so body members are decoded before the type is known:
  // {"op":"chat","t":"req"} fills r.Op first and turns out to be a request afterwards.
  Error err = json::decodeObject(message, [&](std::string_view key, const json::Raw& v) -> Error {
    Error headErr;
    if (json::decodeMember(kEnvelope, key, v, in.head, headErr)) return headErr;
    // Reached for keys the head did not claim. After the first bad member the rest are skipped; in
    // a frame of another type reqErr is set but has no effect.
    if (!reqErr) json::decodeMember(kReqBody, key, v, r, reqErr);
    return {};
  });
  if (err) return Unexpected(err);
  if (in.head.T == "req" && !reqErr) {
    // kReqBody has no "t" or "id", so both are copied from the head, which is itself returned and
    // must stay filled.
    r.T = in.head.T;
    r.ID = in.head.ID;
    in.req = std::move(r);
  }
  return in;
}

Result<Welcome> decodeWelcome(std::string_view message) {
  // T is decoded but not compared with "welcome" here; the caller gets it as received.
  return json::decodeRecord(message, kWelcome);
}

}  // namespace tw::proto
