#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tw {

// Standard base64 (RFC 4648 section 4: A-Z a-z 0-9 + /, padded with "=").
std::string base64Encode(std::string_view bytes);

// Strict decoding of the same alphabet: the length must be a multiple of
// four, padding only at the end, no white space or line breaks, and the
// unused bits of the last group zero, so each byte string has exactly one
// accepted text. Errors give the offending offset, never the data.
Result<std::string> base64Decode(std::string_view text);

}  // namespace tw
