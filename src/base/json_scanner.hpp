#pragma once

// The scanner behind base/json_*.cpp, kept in a header so that the reader
// and the writer's compaction inline it: both sit on the relay's per-line
// path. Not part of the JSON API; include base/json_read.hpp or
// base/json_write.hpp instead.

#include <array>
#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json_read.hpp"
#include "base/utf.hpp"

namespace tw::json::detail {

inline constexpr char kHex[] = "0123456789abcdef";

inline bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Bytes of a string body that the scanner must look at one by one; all
// others are copied in runs.
struct ByteTables {
  std::array<bool, 256> validateSpecial{};  // quote, backslash, controls, non-ASCII
  std::array<bool, 256> compactSpecial{};   // the above plus < > &
  std::array<bool, 256> encodeSpecial{};    // what appendString must escape or check
  constexpr ByteTables() {
    for (int b = 0; b < 256; ++b) {
      bool special = b < 0x20 || b == '"' || b == '\\' || b >= 0x80;
      validateSpecial[b] = special;
      compactSpecial[b] = special || b == '<' || b == '>' || b == '&';
      encodeSpecial[b] = compactSpecial[b];
    }
  }
};
inline constexpr ByteTables kTables;

// 'c' for a printable byte, else "byte 0xNN", as error texts name a byte.
std::string describeByte(char c);

// "json: invalid character ... after top-level value at offset N" for the
// byte at pos.
Error trailingError(std::string_view text, std::size_t pos);

// Decodes the body of a validated string token (quotes included) into out.
void unescapeInto(std::string_view quoted, std::string& out);

inline void appendUnicodeEscape(std::string& out, unsigned v) {
  char buf[6] = {
      '\\', 'u', kHex[(v >> 12) & 0xF], kHex[(v >> 8) & 0xF], kHex[(v >> 4) & 0xF], kHex[v & 0xF]};
  out.append(buf, 6);
}

// Where the scanner's bytes go: nowhere while validating, into a string
// while compacting.
struct NoSink {
  void put(char) {}
  void put(std::string_view) {}
  static constexpr bool kEmits = false;
};

struct StringSink {
  std::string& out;
  void put(char c) { out.push_back(c); }
  void put(std::string_view s) { out.append(s); }
  static constexpr bool kEmits = true;
};

// Scans JSON text from a position, validating as it goes and handing the
// bytes it passes to a sink.
class Scanner {
 public:
  Scanner(std::string_view s, std::size_t pos) : s_(s), pos_(pos) {}

  std::size_t pos() const { return pos_; }

  void skipSpace() {
    while (pos_ < s_.size() && isSpace(s_[pos_])) ++pos_;
  }

  bool atEnd() const { return pos_ >= s_.size(); }
  char peek() const { return s_[pos_]; }

  Error errorHere() const {
    if (atEnd()) return Error("json: unexpected end of input");
    return Error("json: invalid character " + describeByte(s_[pos_]) + " at offset " +
                 std::to_string(pos_));
  }

  // Scans one value starting at the current position (white space first),
  // leaving the position just after it.
  template <class Sink>
  Error value(Sink& sink, Kind& kind) {
    skipSpace();
    if (atEnd()) return errorHere();
    char c = s_[pos_];
    if (c == '{' || c == '[') {
      kind = c == '{' ? Kind::object : Kind::array;
      return container(sink);
    }
    return scalar(sink, kind);
  }

  template <class Sink>
  Error string(Sink& sink) {
    // At the opening quote.
    const auto& special = Sink::kEmits ? kTables.compactSpecial : kTables.validateSpecial;
    std::size_t runStart = pos_;
    ++pos_;
    for (;;) {
      // The run in locals: pos_ is a member, and stores through it would
      // otherwise keep the loop from holding it in a register.
      {
        const char* data = s_.data();
        std::size_t i = pos_, n = s_.size();
        while (i < n && !special[static_cast<unsigned char>(data[i])]) ++i;
        pos_ = i;
      }
      if (atEnd()) return Error("json: unexpected end of input in a string");
      const auto b = static_cast<unsigned char>(s_[pos_]);
      if (b == '"') {
        ++pos_;
        sink.put(s_.substr(runStart, pos_ - runStart));
        return {};
      }
      if (b == '\\') {
        if (pos_ + 1 >= s_.size()) return Error("json: unexpected end of input in a string");
        char e = s_[pos_ + 1];
        if (e == 'u') {
          if (pos_ + 6 > s_.size()) return Error("json: unexpected end of input in a string");
          for (std::size_t k = pos_ + 2; k < pos_ + 6; ++k) {
            if (!std::isxdigit(static_cast<unsigned char>(s_[k]))) {
              pos_ = k;
              return Error("json: invalid character " + describeByte(s_[k]) +
                           " in \\u escape at offset " + std::to_string(k));
            }
          }
          pos_ += 6;
        } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' ||
                   e == 'r' || e == 't') {
          pos_ += 2;
        } else {
          ++pos_;
          return Error("json: invalid escape " + describeByte(e) + " at offset " +
                       std::to_string(pos_));
        }
        continue;
      }
      if (b < 0x20) {
        return Error("json: invalid character " + describeByte(s_[pos_]) + " in string at offset " +
                     std::to_string(pos_));
      }
      if (b < 0x80) {
        // < > & while emitting.
        sink.put(s_.substr(runStart, pos_ - runStart));
        if constexpr (Sink::kEmits) appendUnicodeEscape(sink.out, b);
        ++pos_;
        runStart = pos_;
        continue;
      }
      DecodedRune d = decodeRune(s_, pos_);
      if (!d.valid) {
        return Error("json: invalid UTF-8 in string at offset " + std::to_string(pos_));
      }
      if (Sink::kEmits && (d.rune == 0x2028 || d.rune == 0x2029)) {
        sink.put(s_.substr(runStart, pos_ - runStart));
        if constexpr (Sink::kEmits) appendUnicodeEscape(sink.out, d.rune);
        pos_ += d.length;
        runStart = pos_;
        continue;
      }
      pos_ += d.length;
    }
  }

 private:
  template <class Sink>
  Error scalar(Sink& sink, Kind& kind) {
    char c = s_[pos_];
    if (c == '"') {
      kind = Kind::string;
      return string(sink);
    }
    if (c == '-' || isDigit(c)) {
      kind = Kind::number;
      return number(sink);
    }
    auto literal = [&](std::string_view word, Kind k) -> Error {
      if (s_.substr(pos_, word.size()) != word) {
        // Point at the first byte that differs.
        std::size_t i = 0;
        while (pos_ + i < s_.size() && i < word.size() && s_[pos_ + i] == word[i]) ++i;
        pos_ += i;
        return errorHere();
      }
      sink.put(word);
      pos_ += word.size();
      kind = k;
      return {};
    };
    if (c == 't') return literal("true", Kind::boolean);
    if (c == 'f') return literal("false", Kind::boolean);
    if (c == 'n') return literal("null", Kind::null);
    return errorHere();
  }

  template <class Sink>
  Error number(Sink& sink) {
    std::size_t start = pos_;
    if (s_[pos_] == '-') ++pos_;
    if (atEnd()) return errorHere();
    if (s_[pos_] == '0') {
      ++pos_;
    } else if (isDigit(s_[pos_])) {
      while (pos_ < s_.size() && isDigit(s_[pos_])) ++pos_;
    } else {
      return errorHere();
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (atEnd() || !isDigit(s_[pos_])) return errorHere();
      while (pos_ < s_.size() && isDigit(s_[pos_])) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (atEnd() || !isDigit(s_[pos_])) return errorHere();
      while (pos_ < s_.size() && isDigit(s_[pos_])) ++pos_;
    }
    sink.put(s_.substr(start, pos_ - start));
    return {};
  }

  // Objects and arrays with an explicit stack, so hostile nesting costs
  // heap, not the thread's stack.
  template <class Sink>
  Error container(Sink& sink) {
    std::vector<char> stack;  // '{' or '['
    enum class Next { value, key, afterValue } next;
    auto open = [&]() -> Error {
      char c = s_[pos_];
      if (stack.size() >= kMaxDepth) {
        return Error("json: nesting deeper than " + std::to_string(kMaxDepth) + " levels");
      }
      stack.push_back(c);
      sink.put(c);
      ++pos_;
      skipSpace();
      if (!atEnd() && s_[pos_] == (c == '{' ? '}' : ']')) {
        sink.put(s_[pos_]);
        ++pos_;
        stack.pop_back();
        next = Next::afterValue;
      } else {
        next = c == '{' ? Next::key : Next::value;
      }
      return {};
    };
    if (Error e = open()) return e;
    for (;;) {
      switch (next) {
        case Next::value: {
          skipSpace();
          if (atEnd()) return errorHere();
          char c = s_[pos_];
          if (c == '{' || c == '[') {
            if (Error e = open()) return e;
          } else {
            Kind k = Kind::null;
            if (Error e = scalar(sink, k)) return e;
            next = Next::afterValue;
          }
          break;
        }
        case Next::key: {
          skipSpace();
          if (atEnd() || s_[pos_] != '"') return errorHere();
          if (Error e = string(sink)) return e;
          skipSpace();
          if (atEnd() || s_[pos_] != ':') return errorHere();
          sink.put(':');
          ++pos_;
          next = Next::value;
          break;
        }
        case Next::afterValue: {
          if (stack.empty()) return {};
          skipSpace();
          if (atEnd()) return errorHere();
          char c = s_[pos_];
          char top = stack.back();
          if (c == ',') {
            sink.put(',');
            ++pos_;
            next = top == '{' ? Next::key : Next::value;
          } else if ((top == '{' && c == '}') || (top == '[' && c == ']')) {
            sink.put(c);
            ++pos_;
            stack.pop_back();
          } else {
            return errorHere();
          }
          break;
        }
      }
    }
  }

  std::string_view s_;
  std::size_t pos_;
};

}  // namespace tw::json::detail
