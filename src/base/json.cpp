#include "base/json.hpp"

#include <array>
#include <cctype>
#include <charconv>
#include <cstring>

#include "base/utf.hpp"

namespace tw::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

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
constexpr ByteTables kTables;

std::string describeByte(char c) {
  auto b = static_cast<unsigned char>(c);
  if (b >= 0x20 && b < 0x7F) return std::string("'") + c + "'";
  std::string out = "byte 0x";
  out.push_back(kHex[b >> 4]);
  out.push_back(kHex[b & 0xF]);
  return out;
}

void appendUnicodeEscape(std::string& out, unsigned v) {
  char buf[6] = {'\\', 'u', kHex[(v >> 12) & 0xF], kHex[(v >> 8) & 0xF], kHex[(v >> 4) & 0xF],
                 kHex[v & 0xF]};
  out.append(buf, 6);
}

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
      while (pos_ < s_.size() && !special[static_cast<unsigned char>(s_[pos_])]) ++pos_;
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
        return Error("json: invalid character " + describeByte(s_[pos_]) +
                     " in string at offset " + std::to_string(pos_));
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

// Decodes the body of a validated string token (quotes included).
void unescapeInto(std::string_view quoted, std::string& out) {
  std::string_view body = quoted.substr(1, quoted.size() - 2);
  out.clear();
  out.reserve(body.size());
  auto hex4 = [&](std::size_t i) {
    unsigned v = 0;
    for (std::size_t k = i; k < i + 4; ++k) {
      char c = body[k];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
      else v |= static_cast<unsigned>(c - 'A' + 10);
    }
    return v;
  };
  for (std::size_t i = 0; i < body.size();) {
    const void* bs = std::memchr(body.data() + i, '\\', body.size() - i);
    std::size_t j = bs ? static_cast<std::size_t>(static_cast<const char*>(bs) - body.data())
                       : body.size();
    out.append(body.substr(i, j - i));
    if (j == body.size()) break;
    char e = body[j + 1];
    switch (e) {
      case 'b': out.push_back('\b'); i = j + 2; break;
      case 'f': out.push_back('\f'); i = j + 2; break;
      case 'n': out.push_back('\n'); i = j + 2; break;
      case 'r': out.push_back('\r'); i = j + 2; break;
      case 't': out.push_back('\t'); i = j + 2; break;
      case 'u': {
        char32_t r = hex4(j + 2);
        i = j + 6;
        if (r >= 0xD800 && r <= 0xDBFF) {
          // A high surrogate pairs with an immediately following low one;
          // a lone half becomes U+FFFD.
          if (i + 6 <= body.size() && body[i] == '\\' && body[i + 1] == 'u') {
            char32_t lo = hex4(i + 2);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
              r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
              i += 6;
            } else {
              r = kReplacementChar;
            }
          } else {
            r = kReplacementChar;
          }
        } else if (r >= 0xDC00 && r <= 0xDFFF) {
          r = kReplacementChar;
        }
        appendRune(out, r);
        break;
      }
      default: out.push_back(e); i = j + 2; break;  // " \ /
    }
  }
}

const char* kindName(Kind k) {
  switch (k) {
    case Kind::null: return "null";
    case Kind::boolean: return "boolean";
    case Kind::number: return "number";
    case Kind::string: return "string";
    case Kind::array: return "array";
    case Kind::object: return "object";
  }
  return "value";
}

Error typeError(const Raw& v, const char* want) {
  return Error(std::string("cannot decode ") + kindName(v.kind) + " as " + want);
}

}  // namespace

Result<Raw> parseFirst(std::string_view text) {
  Scanner sc(text, 0);
  sc.skipSpace();
  std::size_t start = sc.pos();
  NoSink sink;
  Kind kind = Kind::null;
  if (Error e = sc.value(sink, kind)) return Unexpected(e);
  return Raw{text.substr(start, sc.pos() - start), kind};
}

Result<Raw> parse(std::string_view text) {
  auto value = parseFirst(text);
  if (!value) return value;
  Scanner sc(text, static_cast<std::size_t>(value->text.data() - text.data()) + value->text.size());
  sc.skipSpace();
  if (!sc.atEnd()) {
    return Unexpected(Error("json: invalid character " + describeByte(sc.peek()) +
                            " after top-level value at offset " + std::to_string(sc.pos())));
  }
  return value;
}

Error appendCompact(std::string& out, std::string_view text) {
  std::size_t mark = out.size();
  Scanner sc(text, 0);
  StringSink sink{out};
  Kind kind = Kind::null;
  Error e = sc.value(sink, kind);
  if (!e) {
    sc.skipSpace();
    if (!sc.atEnd()) {
      e = Error("json: invalid character " + describeByte(sc.peek()) +
                " after top-level value at offset " + std::to_string(sc.pos()));
    }
  }
  if (e) out.resize(mark);
  return e;
}

void appendString(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t runStart = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (!kTables.encodeSpecial[b]) {
      ++i;
      continue;
    }
    if (b >= 0x80) {
      DecodedRune d = decodeRune(s, i);
      if (d.valid && d.rune != 0x2028 && d.rune != 0x2029) {
        i += d.length;
        continue;
      }
      out.append(s.substr(runStart, i - runStart));
      if (d.valid) {
        appendUnicodeEscape(out, d.rune);
        i += d.length;
      } else {
        out.append("\\ufffd");
        i += 1;
      }
      runStart = i;
      continue;
    }
    out.append(s.substr(runStart, i - runStart));
    switch (b) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default: appendUnicodeEscape(out, b); break;  // other controls and < > &
    }
    ++i;
    runStart = i;
  }
  out.append(s.substr(runStart));
  out.push_back('"');
}

// Writer

void Writer::separate() {
  if (needComma_) out_.push_back(',');
}

Writer& Writer::beginObject() {
  separate();
  out_.push_back('{');
  needComma_ = false;
  return *this;
}

Writer& Writer::endObject() {
  out_.push_back('}');
  needComma_ = true;
  return *this;
}

Writer& Writer::beginArray() {
  separate();
  out_.push_back('[');
  needComma_ = false;
  return *this;
}

Writer& Writer::endArray() {
  out_.push_back(']');
  needComma_ = true;
  return *this;
}

Writer& Writer::key(std::string_view k) {
  separate();
  appendString(out_, k);
  out_.push_back(':');
  needComma_ = false;
  return *this;
}

Writer& Writer::string(std::string_view s) {
  separate();
  appendString(out_, s);
  needComma_ = true;
  return *this;
}

Writer& Writer::integer(std::int64_t v) {
  separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  needComma_ = true;
  return *this;
}

Writer& Writer::boolean(bool v) {
  separate();
  out_.append(v ? "true" : "false");
  needComma_ = true;
  return *this;
}

Writer& Writer::null() {
  separate();
  out_.append("null");
  needComma_ = true;
  return *this;
}

Writer& Writer::stringList(const std::vector<std::string>& list) {
  beginArray();
  for (const auto& s : list) string(s);
  return endArray();
}

Error Writer::raw(std::string_view text) {
  std::size_t mark = out_.size();
  separate();
  if (Error e = appendCompact(out_, text)) {
    out_.resize(mark);
    return e;
  }
  needComma_ = true;
  return {};
}

// ObjectReader

ObjectReader::ObjectReader(std::string_view text) : text_(text) {}

bool ObjectReader::next() {
  if (finished_ || err_) return false;
  Scanner sc(text_, pos_);
  auto fail = [&](Error e) {
    err_ = std::move(e);
    return false;
  };
  sc.skipSpace();
  if (!started_) {
    started_ = true;
    if (sc.atEnd()) return fail(sc.errorHere());
    if (sc.peek() != '{') {
      // Name the type so that "not an object" reads plainly.
      NoSink sink;
      Kind kind = Kind::null;
      Scanner probe(text_, sc.pos());
      if (probe.value(sink, kind)) return fail(sc.errorHere());
      return fail(Error(std::string("json: cannot decode ") + kindName(kind) + " as object"));
    }
    Scanner after(text_, sc.pos() + 1);
    after.skipSpace();
    if (!after.atEnd() && after.peek() == '}') {
      Scanner tail(text_, after.pos() + 1);
      tail.skipSpace();
      if (!tail.atEnd()) {
        return fail(Error("json: invalid character " + describeByte(tail.peek()) +
                          " after top-level value at offset " + std::to_string(tail.pos())));
      }
      finished_ = true;
      return false;
    }
    sc = Scanner(text_, after.pos());
  } else {
    if (sc.atEnd()) return fail(sc.errorHere());
    char c = sc.peek();
    if (c == '}') {
      Scanner tail(text_, sc.pos() + 1);
      tail.skipSpace();
      if (!tail.atEnd()) {
        return fail(Error("json: invalid character " + describeByte(tail.peek()) +
                          " after top-level value at offset " + std::to_string(tail.pos())));
      }
      finished_ = true;
      return false;
    }
    if (c != ',') return fail(sc.errorHere());
    sc = Scanner(text_, sc.pos() + 1);
    sc.skipSpace();
  }
  // A key.
  if (sc.atEnd() || sc.peek() != '"') return fail(sc.errorHere());
  std::size_t keyStart = sc.pos();
  NoSink sink;
  if (Error e = sc.string(sink)) return fail(e);
  std::string_view quoted = text_.substr(keyStart, sc.pos() - keyStart);
  if (quoted.find('\\') == std::string_view::npos) {
    key_ = quoted.substr(1, quoted.size() - 2);
  } else {
    unescapeInto(quoted, keyBuf_);
    key_ = keyBuf_;
  }
  sc.skipSpace();
  if (sc.atEnd() || sc.peek() != ':') return fail(sc.errorHere());
  sc = Scanner(text_, sc.pos() + 1);
  sc.skipSpace();
  std::size_t valueStart = sc.pos();
  Kind kind = Kind::null;
  if (Error e = sc.value(sink, kind)) return fail(e);
  value_ = Raw{text_.substr(valueStart, sc.pos() - valueStart), kind};
  pos_ = sc.pos();
  return true;
}

// ArrayReader

ArrayReader::ArrayReader(std::string_view text) : text_(text) {}

bool ArrayReader::next() {
  if (finished_ || err_) return false;
  Scanner sc(text_, pos_);
  auto fail = [&](Error e) {
    err_ = std::move(e);
    return false;
  };
  auto finish = [&](std::size_t afterClose) {
    Scanner tail(text_, afterClose);
    tail.skipSpace();
    if (!tail.atEnd()) {
      return fail(Error("json: invalid character " + describeByte(tail.peek()) +
                        " after top-level value at offset " + std::to_string(tail.pos())));
    }
    finished_ = true;
    return false;
  };
  sc.skipSpace();
  if (!started_) {
    started_ = true;
    if (sc.atEnd()) return fail(sc.errorHere());
    if (sc.peek() != '[') {
      NoSink sink;
      Kind kind = Kind::null;
      Scanner probe(text_, sc.pos());
      if (probe.value(sink, kind)) return fail(sc.errorHere());
      return fail(Error(std::string("json: cannot decode ") + kindName(kind) + " as array"));
    }
    sc = Scanner(text_, sc.pos() + 1);
    sc.skipSpace();
    if (!sc.atEnd() && sc.peek() == ']') return finish(sc.pos() + 1);
  } else {
    if (sc.atEnd()) return fail(sc.errorHere());
    char c = sc.peek();
    if (c == ']') return finish(sc.pos() + 1);
    if (c != ',') return fail(sc.errorHere());
    sc = Scanner(text_, sc.pos() + 1);
    sc.skipSpace();
  }
  NoSink sink;
  std::size_t valueStart = sc.pos();
  Kind kind = Kind::null;
  if (Error e = sc.value(sink, kind)) return fail(e);
  value_ = Raw{text_.substr(valueStart, sc.pos() - valueStart), kind};
  pos_ = sc.pos();
  return true;
}

// Typed decoding

Error decode(const Raw& v, std::string& out) {
  if (v.kind == Kind::null) return {};
  if (v.kind != Kind::string) return typeError(v, "string");
  if (v.text.find('\\') == std::string_view::npos) {
    out.assign(v.text.substr(1, v.text.size() - 2));
  } else {
    unescapeInto(v.text, out);
  }
  return {};
}

Error decode(const Raw& v, std::int64_t& out) {
  if (v.kind == Kind::null) return {};
  if (v.kind != Kind::number) return typeError(v, "int64");
  std::int64_t n = 0;
  auto [ptr, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), n);
  if (ptr != v.text.data() + v.text.size()) {
    return Error("cannot decode number " + std::string(v.text) + " as int64");
  }
  if (ec == std::errc::result_out_of_range) {
    return Error("number " + std::string(v.text) + " out of int64 range");
  }
  if (ec != std::errc()) return Error("cannot decode number " + std::string(v.text) + " as int64");
  out = n;
  return {};
}

Error decode(const Raw& v, bool& out) {
  if (v.kind == Kind::null) return {};
  if (v.kind != Kind::boolean) return typeError(v, "boolean");
  out = v.text == "true";
  return {};
}

Error decode(const Raw& v, std::vector<std::string>& out) {
  if (v.kind == Kind::null) return {};
  if (v.kind != Kind::array) return typeError(v, "list of strings");
  std::vector<std::string> list;
  ArrayReader reader(v.text);
  while (reader.next()) {
    std::string s;
    if (Error e = decode(reader.value(), s)) return e;
    list.push_back(std::move(s));
  }
  if (Error e = reader.error()) return e;
  out = std::move(list);
  return {};
}

Error decode(const Raw& v, std::optional<std::vector<std::string>>& out) {
  if (v.kind == Kind::null) {
    out.reset();
    return {};
  }
  std::vector<std::string> list;
  if (Error e = decode(v, list)) return e;
  out = std::move(list);
  return {};
}

Error decode(const Raw& v, std::string_view& out) {
  if (v.kind == Kind::null) return {};
  out = v.text;
  return {};
}

Error memberError(std::string_view key, const Error& cause) {
  // Scanner errors already say "json: ..."; type errors get the prefix here.
  std::string prefix = "json: member ";
  prefix += '"';
  prefix.append(key);
  prefix += '"';
  return wrap(prefix, cause);
}

}  // namespace tw::json
