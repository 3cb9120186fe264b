// Broker frames: whatever a broker sends is decoded without harm, and an
// Ollama line that the agent embeds in a chunk frame leaves as JSON that an
// independent parser reads back as the same value.
#include "proto/frames.hpp"

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace tw;

  if (auto in = proto::decodeIncoming(text); in && in->req) {
    // A request's payload is the member's bytes exactly as they stood.
    if (!in->req->Payload.empty() && !json::parse(in->req->Payload)) __builtin_trap();
  }
  (void)proto::decodeWelcome(text);

  std::string out;
  if (!proto::encode(out, proto::Chunk{.ID = "r\"1", .Delta = std::string(text)})) {
    if (out.empty() || out.back() != '\n') __builtin_trap();
    out.pop_back();
    auto frame = nlohmann::json::parse(out, nullptr, false);
    if (frame.is_discarded()) __builtin_trap();
    // nlohmann cannot hold a lone surrogate escape, which JSON allows.
    if (text.find("\\u") == std::string_view::npos && text.find("\\U") == std::string_view::npos) {
      auto original = nlohmann::json::parse(text, nullptr, false);
      if (original.is_discarded() || frame["delta"] != original) __builtin_trap();
    }
    for (char c : out) {
      if (c == '<' || c == '>' || c == '&' || c == '\n') __builtin_trap();
    }
  }
  return 0;
}
