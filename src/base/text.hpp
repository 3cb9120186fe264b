#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw {

// The text in double quotes with quotes, backslashes, control characters and
// ill-formed UTF-8 escaped, the way messages quote a text: "a\"b\n".
std::string quote(std::string_view s);

// A duration with unit letters, the way messages show one: 10m0s, 15m0s,
// 1s, 1.5s, 640ms, 5ms, 1h0m0s, 0s.
std::string formatDuration(std::chrono::nanoseconds d);

std::string join(const std::vector<std::string>& parts, std::string_view sep);

// Lower-case hexadecimal digits of bytes, two per byte.
std::string hexEncode(std::string_view bytes);

// The bytes written as hexadecimal digits (either letter case, two per
// byte); nullopt for anything else.
std::optional<std::string> hexDecode(std::string_view text);

std::string_view trimSpace(std::string_view s);

// Equality that ignores the letter case of A-Z alone, the way protocol names
// compare (header names, hexadecimal digits, host names); other bytes,
// UTF-8 letters among them, must match exactly.
bool equalFoldAscii(std::string_view a, std::string_view b);

// The text with A-Z in lower case and every other byte as it was.
std::string toLowerAscii(std::string_view s);

}  // namespace tw
