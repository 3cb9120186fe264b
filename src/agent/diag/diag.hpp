#pragma once

#include <string>
#include <vector>

#include "agent/core/settings.hpp"

namespace tw {

// How many of the log's last lines the report copies.
inline constexpr std::size_t kLogTailLines = 2000;

// The -diag mode: writes a report folder (args[0], or a new time-stamped
// folder in the user's temporary folder) for a support request, prints one
// line per check and the folder's path, and returns 0 when every check
// passed, 1 otherwise (2 when the report cannot be written).
int runDiag(const Settings& settings, const std::vector<std::string>& args);

// The last n lines of a log's text.
std::string lastLines(std::string_view text, std::size_t n);

}  // namespace tw
