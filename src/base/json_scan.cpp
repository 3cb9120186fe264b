// Scanning: validation of whole texts, and unescaping of string tokens. The
// scanner itself is in json_scanner.hpp.
#include <cstring>

#include "base/json_read.hpp"
#include "base/json_scanner.hpp"
#include "base/utf.hpp"

namespace tw::json {

namespace detail {

std::string describeByte(char c) {
  // Going through unsigned char keeps bytes from 0x80 up positive where char is signed, so the
  // range test and both kHex indexes hold; a newline gives "byte 0x0a".
  auto b = static_cast<unsigned char>(c);
  if (b >= 0x20 && b < 0x7F) return std::string("'") + c + "'";
  std::string out = "byte 0x";
  out.push_back(kHex[b >> 4]);
  out.push_back(kHex[b & 0xF]);
  return out;
}

// Reads text[pos] unchecked, so pos must be inside text; parse tests atEnd first.
Error trailingError(std::string_view text, std::size_t pos) {
  return Error("json: invalid character " + describeByte(text[pos]) +
               " after top-level value at offset " + std::to_string(pos));
}

// Relies on the scanner having accepted the token: both quotes are there, and each backslash has
// its complete escape after it, so the reads below have no bounds checks. quoted must not view
// out, which is cleared before the body is read.
void unescapeInto(std::string_view quoted, std::string& out) {
  std::string_view body = quoted.substr(1, quoted.size() - 2);
  out.clear();
  out.reserve(body.size());
  auto hex4 = [&](std::size_t i) {
    unsigned v = 0;
    for (std::size_t k = i; k < i + 4; ++k) {
      char c = body[k];
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f')
        v |= static_cast<unsigned>(c - 'a' + 10);
      else
        v |= static_cast<unsigned>(c - 'A' + 10);
    }
    return v;
  };
  for (std::size_t i = 0; i < body.size();) {
    // Jumps to the next backslash so that the plain bytes before it are appended as one run.
    const void* bs = std::memchr(body.data() + i, '\\', body.size() - i);
    std::size_t j =
        bs ? static_cast<std::size_t>(static_cast<const char*>(bs) - body.data()) : body.size();
    out.append(body.substr(i, j - i));
    if (j == body.size()) break;
    char e = body[j + 1];
    switch (e) {
      case 'b':
        out.push_back('\b');
        i = j + 2;
        break;
      case 'f':
        out.push_back('\f');
        i = j + 2;
        break;
      case 'n':
        out.push_back('\n');
        i = j + 2;
        break;
      case 'r':
        out.push_back('\r');
        i = j + 2;
        break;
      case 't':
        out.push_back('\t');
        i = j + 2;
        break;
      case 'u': {
        char32_t r = hex4(j + 2);
        i = j + 6;
        if (r >= 0xD800 && r <= 0xDBFF) {
          // A high surrogate pairs with an immediately following low one;
          // a lone half becomes U+FFFD.
          if (i + 6 <= body.size() && body[i] == '\\' && body[i + 1] == 'u') {
            char32_t lo = hex4(i + 2);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
              // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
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
      default:
        out.push_back(e);
        i = j + 2;
        break;  // " \ /
    }
  }
}

}  // namespace detail

using detail::NoSink;
using detail::Scanner;

Result<Raw> parseFirst(std::string_view text) {
  Scanner sc(text, 0);
  sc.skipSpace();
  // Taken after the white space, so the returned text starts at the value itself.
  std::size_t start = sc.pos();
  NoSink sink;
  Kind kind = Kind::null;
  if (Error e = sc.value(sink, kind)) return Unexpected(e);
  return Raw{text.substr(start, sc.pos() - start), kind};
}

Result<Raw> parse(std::string_view text) {
  auto value = parseFirst(text);
  if (!value) return value;
  // The value's text is a view into text, so the pointer difference is its offset: for "  12 x"
  // scanning resumes at 2 + 2 = 4 and the error names offset 5.
  Scanner sc(text, static_cast<std::size_t>(value->text.data() - text.data()) + value->text.size());
  sc.skipSpace();
  if (!sc.atEnd()) return Unexpected(detail::trailingError(text, sc.pos()));
  return value;
}

}  // namespace tw::json
