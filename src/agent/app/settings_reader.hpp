#pragma once

#include <span>

#include "agent/core/setting_info.hpp"
#include "agent/core/settings.hpp"
#include "base/env_file.hpp"

namespace tw {

// Every setting, in the order `agent -help` and the diagnosis report list
// them.
std::span<const SettingInfo> settingsTable();

// The one reader of the agent's settings: every "TW_" variable of the
// process environment and OLLAMA_HOST, with the defaults applied (an empty value counts as
// unset). Reads the environment afresh at each call.
Settings readSettings();

// The same reader over given values instead of the process environment:
// the service's own settings (its environment file, its registry value).
// Names the table does not know are not read, as in the environment.
Settings readSettingsFrom(const EnvValues& values);

}  // namespace tw
