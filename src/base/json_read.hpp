#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

// Reading JSON: validating a text, walking an object's members or an
// array's elements, and typed decoding of one value. Input is untrusted:
// the scanner is iterative (no recursion, depth capped), validates UTF-8
// and never throws.
namespace tw::json {

enum class Kind { null, boolean, number, string, array, object };

// "null", "boolean", "number", "string", "array", "object".
std::string_view kindName(Kind k);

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

// Walks the members of one object, or the elements of one array, given as
// the container's whole text (white space around allowed). The whole text
// is validated as the walk goes; a text that is not a container of the
// kind asked for fails. Later duplicates of a key are visited too, so the
// last one wins when members are assigned.
class Cursor {
 public:
  // container is Kind::object or Kind::array.
  Cursor(std::string_view text, Kind container);
  // Moves to the next member or element; false at the end or on an error.
  bool next();
  // The member's name, unescaped; empty when walking an array.
  std::string_view key() const noexcept { return key_; }
  Raw value() const noexcept { return value_; }
  Error error() const { return err_; }

 private:
  bool finish(std::size_t afterClose);
  bool fail(Error e);

  std::string_view text_;
  std::size_t pos_ = 0;
  bool object_;
  bool started_ = false;
  bool finished_ = false;
  std::string keyBuf_;
  std::string_view key_;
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

// "cannot decode <kind of v> as <want>": a value of the wrong type.
Error typeError(const Raw& v, std::string_view want);

// A member's failure with its name: json: member "<key>": <cause>.
Error memberError(std::string_view key, const Error& cause);

// Decodes an object member by member: onMember(key, value) returns an error
// to stop. The member's name is added to a failing member's error.
template <class F>
Error decodeObject(std::string_view text, F&& onMember) {
  Cursor members(text, Kind::object);
  while (members.next()) {
    if (Error e = onMember(members.key(), members.value())) return memberError(members.key(), e);
  }
  return members.error();
}

// Decodes an array element by element: onElement(value) returns an error
// to stop, and that error is returned as it is.
template <class F>
Error decodeArray(std::string_view text, F&& onElement) {
  Cursor elements(text, Kind::array);
  while (elements.next()) {
    if (Error e = onElement(elements.value())) return e;
  }
  return elements.error();
}

}  // namespace tw::json
