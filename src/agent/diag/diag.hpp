#pragma once

#include <span>
#include <string>
#include <vector>

#include "agent/core/setting_info.hpp"
#include "agent/core/settings.hpp"

namespace tw {

// How many of the log's last lines the report copies.
inline constexpr std::size_t kLogTailLines = 2000;

// What a diagnosis checks: the settings, read with the table that lists
// them (and says which are secret), and whose they are.
struct DiagSettings {
  Settings settings;
  std::span<const SettingInfo> table;
  // The report's first line says it: "the service TarnwickAgent's (its
  // registry Environment value)", "this console's environment (...)".
  std::string whose;
};

// The -diag mode: writes a report folder (folder, or a new time-stamped
// folder in the user's temporary folder when it is empty) for a support
// request, prints whose settings it checks, one line per check and the
// folder's path, and returns 0 when every check passed, 1 otherwise (2 when
// the report cannot be written).
int runDiag(const DiagSettings& input, const std::string& folder);

// The last n lines of a log's text.
std::string lastLines(std::string_view text, std::size_t n);

}  // namespace tw
