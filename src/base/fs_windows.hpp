#pragma once

#include <windows.h>

#include <string_view>

#include "base/fs.hpp"

namespace tw {

// writeNewFile with the new file's security descriptor given from the
// start, so no other account can open it between its creation and the
// moment its access list would otherwise be set. security may be null.
Error writeNewFile(std::string_view path, std::string_view data, unsigned mode,
                   SECURITY_ATTRIBUTES* security);

}  // namespace tw
