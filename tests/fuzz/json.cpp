// The JSON layer against an independent parser: both accept the same
// documents, and a compacted value reads back as the value it came from.
#include "base/json.hpp"

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace tw;
  // nlohmann refuses lone surrogate escapes, which JSON's grammar allows,
  // and takes a NUL byte for the end of its input, which JSON does not;
  // such documents are judged by our parser alone.
  const bool comparable =
      text.find("\\u") == std::string_view::npos && text.find('\0') == std::string_view::npos;
  auto ours = json::parse(text);
  // A number beyond a double's range is valid JSON, which nlohmann refuses
  // as an overflow; ours keeps the text and refuses it only when a field
  // is decoded.
  bool theirs = false, overflow = false;
  try {
    (void)nlohmann::json::parse(text);
    theirs = true;
  } catch (const nlohmann::json::out_of_range& e) {
    overflow = e.id == 406;
  } catch (const nlohmann::json::exception&) {
  }
  if (comparable && ours.has_value() != theirs && !(ours && overflow)) __builtin_trap();
  if (!ours) return 0;

  std::string compact;
  if (json::appendCompact(compact, ours->text)) __builtin_trap();
  auto again = json::parse(compact);
  if (!again || again->kind != ours->kind) __builtin_trap();
  if (comparable && theirs) {
    auto a = nlohmann::json::parse(text, nullptr, false);
    auto b = nlohmann::json::parse(compact, nullptr, false);
    if (b.is_discarded() || a != b) __builtin_trap();
  }
  // Walking an object's members never reads past it.
  if (ours->kind == json::Kind::object) {
    json::Cursor r(ours->text, json::Kind::object);
    while (r.next()) (void)r.key();
  }
  return 0;
}
