#include "proto/frames.hpp"

#include "base/json.hpp"

namespace tw::proto {

const std::map<std::string, std::string, std::less<>> OpPaths = {
    {"chat", "/api/chat"},
    {"generate", "/api/generate"},
    {"embeddings", "/api/embeddings"},
};

std::optional<std::string_view> lookupOp(std::string_view op) {
  auto it = OpPaths.find(op);
  if (it == OpPaths.end()) return std::nullopt;
  return std::string_view(it->second);
}

void encode(std::string& out, const Envelope& f) {
  json::Writer w(out);
  w.beginObject().key("t").string(f.T);
  if (!f.ID.empty()) w.key("id").string(f.ID);
  w.endObject();
  out.push_back('\n');
}

void encode(std::string& out, const Hello& f) {
  json::Writer w(out);
  w.beginObject()
      .key("t").string(f.T)
      .key("protocol").integer(f.Protocol)
      .key("token").string(f.Token)
      .key("agent_id").string(f.AgentID)
      .key("agent_version").string(f.AgentVersion)
      .key("capabilities").beginObject()
      .key("models");
  if (f.Capabilities.Models) {
    w.stringList(*f.Capabilities.Models);
  } else {
    w.null();
  }
  w.key("gpu").string(f.Capabilities.GPU)
      .key("vram_mb").integer(f.Capabilities.VRAMMb)
      .key("max_concurrency").integer(f.Capabilities.MaxConcurrency)
      .endObject()
      .endObject();
  out.push_back('\n');
}

void encode(std::string& out, const End& f) {
  json::Writer w(out);
  w.beginObject()
      .key("t").string(f.T)
      .key("id").string(f.ID)
      .key("usage").beginObject()
      .key("prompt_tokens").integer(f.Usage.PromptTokens)
      .key("eval_tokens").integer(f.Usage.EvalTokens)
      .key("total_duration_ns").integer(f.Usage.TotalDurationNs)
      .key("eval_duration_ns").integer(f.Usage.EvalDurationNs)
      .endObject()
      .endObject();
  out.push_back('\n');
}

void encode(std::string& out, const Err& f) {
  json::Writer w(out);
  w.beginObject()
      .key("t").string(f.T)
      .key("id").string(f.ID)
      .key("code").string(f.Code)
      .key("message").string(f.Message)
      .endObject();
  out.push_back('\n');
}

Error encode(std::string& out, const Chunk& f) {
  std::size_t mark = out.size();
  json::Writer w(out);
  w.beginObject().key("t").string(f.T).key("id").string(f.ID).key("delta");
  if (Error e = w.raw(f.Delta)) {
    out.resize(mark);
    return e;
  }
  w.endObject();
  out.push_back('\n');
  return {};
}

Result<Incoming> decodeIncoming(std::string_view message) {
  Incoming in;
  Req r;
  std::string_view payload;
  // The request's own members count only for a "req", and only if the head
  // decodes: a bad one spoils the request, not the frame.
  Error reqErr;
  Error err = json::decodeObject(message, [&](std::string_view key, const json::Raw& v) -> Error {
    if (key == "t") return json::decode(v, in.head.T);
    if (key == "id") return json::decode(v, in.head.ID);
    if (reqErr) return {};
    if (key == "op") {
      reqErr = json::decode(v, r.Op);
    } else if (key == "stream") {
      reqErr = json::decode(v, r.Stream);
    } else if (key == "payload") {
      // A later duplicate replaces an earlier one, null included.
      payload = {};
      reqErr = json::decode(v, payload);
    }
    return {};
  });
  if (err) return Unexpected(err);
  if (in.head.T == "req" && !reqErr) {
    r.T = in.head.T;
    r.ID = in.head.ID;
    r.Payload.assign(payload);
    in.req = std::move(r);
  }
  return in;
}

Result<Welcome> decodeWelcome(std::string_view message) {
  Welcome f;
  Error err = json::decodeObject(message, [&](std::string_view key, const json::Raw& v) -> Error {
    if (key == "t") return json::decode(v, f.T);
    if (key == "session") return json::decode(v, f.Session);
    if (key == "heartbeat_ms") return json::decode(v, f.HeartbeatMs);
    if (key == "max_concurrency") return json::decode(v, f.MaxConcurrency);
    if (key == "req_timeout_ms") return json::decode(v, f.ReqTimeoutMs);
    return {};
  });
  if (err) return Unexpected(err);
  return f;
}

}  // namespace tw::proto
