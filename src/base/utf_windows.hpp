#pragma once

#include <string>
#include <string_view>

namespace tw {

// UTF-8 <-> UTF-16 at the Windows boundary (paths, names, console). Invalid
// sequences become U+FFFD: these texts are names or shown, never data.
std::wstring toWide(std::string_view utf8);
std::string toUtf8(std::wstring_view wide);

}  // namespace tw
