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

namespace {

// nlohmann's reading of s; overflow tells whether it refused a number too
// large for a double.
nlohmann::json oracle(std::string_view s, bool& overflow) {
  try {
    return nlohmann::json::parse(s);
  } catch (const nlohmann::json::out_of_range& e) {
    overflow = e.id == 406;
  } catch (const nlohmann::json::exception&) {
  }
  return nlohmann::json(nlohmann::json::value_t::discarded);
}

}  // namespace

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
    for (char c : out) {
      if (c == '<' || c == '>' || c == '&' || c == '\n') __builtin_trap();
    }
    // nlohmann cannot hold a lone surrogate escape, which JSON allows, nor
    // a number beyond a double's range; such text is judged by ours alone.
    const bool escapes =
        text.find("\\u") != std::string_view::npos || text.find("\\U") != std::string_view::npos;
    bool overflow = false;
    auto frame = oracle(out, overflow);
    if (frame.is_discarded()) {
      if (!overflow && !escapes) __builtin_trap();
      return 0;
    }
    if (!escapes) {
      auto original = oracle(text, overflow);
      if (original.is_discarded() || frame["delta"] != original) __builtin_trap();
    }
  }
  return 0;
}
