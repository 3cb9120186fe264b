// Writing: strings with HTML-safe escaping, compaction of a raw value, and
// the Writer.
#include "base/json_write.hpp"

#include <charconv>

#include "base/json_scanner.hpp"
#include "base/utf.hpp"

namespace tw::json {

using detail::appendUnicodeEscape;
using detail::kTables;

Error appendCompact(std::string& out, std::string_view text) {
  std::size_t mark = out.size();
  detail::Scanner sc(text, 0);
  detail::StringSink sink{out};
  Kind kind = Kind::null;
  Error e = sc.value(sink, kind);
  if (!e) {
    sc.skipSpace();
    if (!sc.atEnd()) e = detail::trailingError(text, sc.pos());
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
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        appendUnicodeEscape(out, b);
        break;  // other controls and < > &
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

}  // namespace tw::json
