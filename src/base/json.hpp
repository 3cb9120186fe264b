#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

// JSON as the tunnel, the account service and Ollama speak it.
//
// Written by hand because no library offers what the relay needs together:
// a member's raw bytes exactly as they stood (the request payload is
// forwarded byte for byte), compaction of a raw value with HTML-safe
// escaping (a chunk embeds each Ollama line), strict typed decoding where a
// wrong type fails the whole record, and all of it cheap enough for the
// per-line hot path. Input is untrusted: the scanner is iterative (no
// recursion, depth capped), validates UTF-8 and never throws.
namespace tw::json {

enum class Kind { null, boolean, number, string, array, object };

// Nesting deeper than this is refused.
inline constexpr std::size_t kMaxDepth = 10000;

// One validated JSON value, as it stood in its text (no surrounding space).
struct Raw {
  std::string_view text;
  Kind kind = Kind::null;
};

// Validates that text holds exactly one JSON value, with optional white
// space around it, and returns that value.
Result<Raw> parse(std::string_view text);

// The first JSON value in text (white space before it allowed), ignoring
// whatever follows it, as a stream decoder reads one value.
Result<Raw> parseFirst(std::string_view text);

// Appends the value in compact form (no white space between tokens), with
// '<', '>', '&', U+2028 and U+2029 inside strings written as \u003c,
// \u003e, \u0026, \u2028 and \u2029. Everything else, numbers and existing
// escapes included, is kept as it stood. On invalid JSON nothing is
// appended and the error is returned.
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

// Walks the members of one JSON object given as its whole text (white space
// around allowed). The whole text is validated as the walk goes; a text
// that is not an object fails. Later duplicates of a key are visited too,
// so the last one wins when members are assigned.
class ObjectReader {
 public:
  explicit ObjectReader(std::string_view text);
  // Moves to the next member; false at the end or on an error.
  bool next();
  std::string_view key() const noexcept { return key_; }
  Raw value() const noexcept { return value_; }
  Error error() const { return err_; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  bool started_ = false;
  bool finished_ = false;
  std::string keyBuf_;
  std::string_view key_;
  Raw value_;
  Error err_;
};

// Walks the elements of one JSON array given as its whole text.
class ArrayReader {
 public:
  explicit ArrayReader(std::string_view text);
  bool next();
  Raw value() const noexcept { return value_; }
  Error error() const { return err_; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  bool started_ = false;
  bool finished_ = false;
  Raw value_;
  Error err_;
};

// Typed decoding of one member's value. A null value leaves out unchanged
// (records start empty, so null reads as empty, zero or false); a value of
// another type fails.
Error decode(const Raw& v, std::string& out);
Error decode(const Raw& v, std::int64_t& out);
Error decode(const Raw& v, bool& out);
Error decode(const Raw& v, std::vector<std::string>& out);
// null gives nullopt, so "absent" and "empty" stay apart.
Error decode(const Raw& v, std::optional<std::vector<std::string>>& out);
// Keeps the raw text; null leaves out empty.
Error decode(const Raw& v, std::string_view& out);

// Decodes an object member by member: onMember(key, value) returns an error
// to stop. The member's name is added to a failing member's error.
template <class F>
Error decodeObject(std::string_view text, F&& onMember);

Error memberError(std::string_view key, const Error& cause);

template <class F>
Error decodeObject(std::string_view text, F&& onMember) {
  ObjectReader reader(text);
  while (reader.next()) {
    if (Error e = onMember(reader.key(), reader.value())) return memberError(reader.key(), e);
  }
  return reader.error();
}

}  // namespace tw::json
