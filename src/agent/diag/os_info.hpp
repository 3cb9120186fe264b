#pragma once

#include <string>

namespace tw {

// The operating system as a person names it: "Debian GNU/Linux 12
// (bookworm), Linux 6.1.0-18-amd64 x86_64"; "Windows 10.0.19045" (and
// Wine's version when Wine runs it).
std::string osDescription();

}  // namespace tw
