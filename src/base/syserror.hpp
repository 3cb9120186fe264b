#pragma once

#include <string_view>

#include "base/error.hpp"

namespace tw {

// An errno value as an error whose text is the system's own wording.
Error errnoError(int errnoValue);

// "op path: cause", the form file-system failures are reported in.
Error pathError(std::string_view op, std::string_view path, const Error& cause);

}  // namespace tw
