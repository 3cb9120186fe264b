#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

// Writing JSON: compact, members in the order they are written, and safe to
// embed in HTML: '<', '>', '&', U+2028 and U+2029 inside strings are written
// as \u003c, \u003e, \u0026, \u2028 and \u2029.
namespace tw::json {

// Appends the value in compact form (no white space between tokens), with
// the HTML-safe escapes above inside strings. Everything else, numbers and
// existing escapes included, is kept as it stood. On invalid JSON nothing
// is appended and the error is returned.
Error appendCompact(std::string& out, std::string_view text);

// Appends s as a JSON string with standard escaping plus the HTML-safe
// escapes above; ill-formed UTF-8 becomes \ufffd.
void appendString(std::string& out, std::string_view s);

// Builds compact JSON in a string, members in the order they are written.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  Writer& beginObject();
  Writer& endObject();
  Writer& beginArray();
  Writer& endArray();
  Writer& key(std::string_view k);
  Writer& string(std::string_view s);
  Writer& integer(std::int64_t v);
  Writer& boolean(bool v);
  Writer& null();
  Writer& stringList(const std::vector<std::string>& list);
  // A pre-encoded value, compacted and escaped; invalid JSON writes nothing
  // and fails.
  Error raw(std::string_view text);

 private:
  void separate();
  std::string& out_;
  bool needComma_ = false;
};

}  // namespace tw::json
