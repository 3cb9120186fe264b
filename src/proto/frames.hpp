#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

// The frames of the broker tunnel. Every frame the agent sends is one
// compact JSON object followed by one line feed, members in the order of the
// records below, with '<', '>', '&', U+2028 and U+2029 inside strings
// escaped. Received frames may be text or binary messages; a member that is
// missing or null reads as empty, zero or false, a member of the wrong type
// fails the whole frame, and unknown members are ignored.
namespace tw::proto {

inline constexpr std::size_t kMaxFrameSize = 8 * 1024 * 1024;

// The frame head: every received frame's type; "ping" and "pong" are sent
// as an Envelope alone. `id` is left out when empty.
struct Envelope {
  std::string T;
  std::string ID;
};

struct Capabilities {
  // null when listing the models failed, an empty list when there are none.
  std::optional<std::vector<std::string>> Models;
  std::string GPU;
  std::int64_t VRAMMb = 0;
  std::int64_t MaxConcurrency = 0;
};

struct Hello {
  std::string T = "hello";
  std::int64_t Protocol = 1;
  std::string Token;
  std::string AgentID;
  std::string AgentVersion;
  proto::Capabilities Capabilities;
};

struct Welcome {
  std::string T;
  std::string Session;
  std::int64_t HeartbeatMs = 0;
  std::int64_t MaxConcurrency = 0;
  std::int64_t ReqTimeoutMs = 0;
};

struct Req {
  std::string T;
  std::string ID;
  std::string Op;
  bool Stream = false;
  // The Ollama request body exactly as it stood in the frame; empty when
  // the member was missing or null.
  std::string Payload;
};

struct Usage {
  std::int64_t PromptTokens = 0;
  std::int64_t EvalTokens = 0;
  std::int64_t TotalDurationNs = 0;
  std::int64_t EvalDurationNs = 0;
};

struct Chunk {
  std::string T = "chunk";
  std::string ID;
  // One line of Ollama's answer, embedded as a JSON value.
  std::string Delta;
};

struct End {
  std::string T = "end";
  std::string ID;
  proto::Usage Usage;
};

struct Err {
  std::string T = "err";
  std::string ID;
  std::string Code;
  std::string Message;
};

// Error codes of Err frames.
inline constexpr std::string_view kCodeOverloaded = "overloaded";
inline constexpr std::string_view kCodeOpDenied = "op_denied";
inline constexpr std::string_view kCodeModelUnavailable = "model_unavailable";
inline constexpr std::string_view kCodeTimeout = "timeout";
inline constexpr std::string_view kCodeOllamaError = "ollama_error";

// Encoders append the frame's wire form (JSON and its line feed) to out.
void encode(std::string& out, const Envelope& f);
void encode(std::string& out, const Hello& f);
void encode(std::string& out, const End& f);
void encode(std::string& out, const Err& f);
// Fails, appending nothing, when Delta is not one valid JSON value: such a
// line cannot be embedded without breaking the frame.
Error encode(std::string& out, const Chunk& f);

// One received frame, decoded in one pass: its head, and for a well-formed
// "req" the request. A head that does not decode fails the whole frame; a
// "req" whose other members do not decode has no req.
struct Incoming {
  Envelope head;
  std::optional<Req> req;
};

// Decoders: bytes of one received message in, the record or an error out.
Result<Incoming> decodeIncoming(std::string_view message);
Result<Welcome> decodeWelcome(std::string_view message);

// The operations the agent serves and their Ollama paths. It is also the
// allow-list: an operation not in it never reaches Ollama.
extern const std::map<std::string, std::string, std::less<>> OpPaths;

// The path of op, or nullopt when op is not allowed (exact, case-sensitive).
std::optional<std::string_view> lookupOp(std::string_view op);

}  // namespace tw::proto
