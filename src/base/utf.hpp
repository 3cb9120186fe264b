#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tw {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes the UTF-8 sequence starting at s[i]. Returns the code point and
// its length; an ill-formed sequence (overlong form, surrogate, value above
// U+10FFFF, truncated) gives U+FFFD with length 1.
struct DecodedRune {
  char32_t rune;
  std::size_t length;
  bool valid;
};
DecodedRune decodeRune(std::string_view s, std::size_t i);

// True when s is well-formed UTF-8.
bool isValidUtf8(std::string_view s);

// Appends the UTF-8 encoding of r (U+FFFD for a surrogate or a value out of
// range).
void appendRune(std::string& out, char32_t r);

}  // namespace tw
