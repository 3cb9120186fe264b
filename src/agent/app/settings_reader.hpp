#pragma once

#include <span>
#include <string>
#include <string_view>

#include "agent/core/settings.hpp"

namespace tw {

// One setting the agent takes from its environment: the row that both
// readSettings and `agent -help` work from.
struct SettingInfo {
  // The variable.
  std::string_view name;
  // What it sets, in a few words.
  std::string_view meaning;
  // The value taken when the variable is unset or empty. Empty when there
  // is none: then whenUnset says what happens.
  std::string (*fallback)();
  std::string_view whenUnset;
  // Known to the tests only: not listed by `agent -help`.
  bool hidden;
  // Puts the value (the variable's, else the fallback) into the record; a
  // value it cannot use leaves the default and adds a warning.
  void (*store)(Settings& s, const std::string& value);
};

// Every setting, in the order `agent -help` lists them.
std::span<const SettingInfo> settingsTable();

// The one reader of the agent's settings: every "TW_" variable of the
// process environment and OLLAMA_HOST, with the defaults applied (an empty value counts as
// unset). Reads the environment afresh at each call.
Settings readSettings();

}  // namespace tw
