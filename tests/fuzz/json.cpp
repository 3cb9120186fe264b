// The JSON layer against an independent parser: both accept the same
// documents, and a compacted value reads back as the value it came from.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace tw;
  // nlohmann refuses lone surrogate escapes, which JSON's grammar allows;
  // such documents are judged by our parser alone.
  const bool comparable = text.find("\\u") == std::string_view::npos;
  auto ours = json::parse(text);
  if (comparable && ours.has_value() != nlohmann::json::accept(text)) __builtin_trap();
  if (!ours) return 0;

  std::string compact;
  if (json::appendCompact(compact, ours->text)) __builtin_trap();
  auto again = json::parse(compact);
  if (!again || again->kind != ours->kind) __builtin_trap();
  if (comparable) {
    auto a = nlohmann::json::parse(text, nullptr, false);
    auto b = nlohmann::json::parse(compact, nullptr, false);
    if (b.is_discarded() || a != b) __builtin_trap();
  }
  // Walking an object's members never reads past it.
  if (ours->kind == json::Kind::object) {
    json::ObjectReader r(ours->text);
    while (r.next()) (void)r.key();
  }
  return 0;
}
