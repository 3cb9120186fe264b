#pragma once

#include <string>
#include <string_view>

#include "agent/core/settings.hpp"

namespace tw {

// Whether a setting's value may be shown. Every row says which: a row
// that says nothing is a mistake the tests catch, so that a secret added
// later is never shown for want of a flag.
enum class Secrecy {
  unset,
  // Shown as it is (a path or an address is no secret).
  plain,
  // Shown only as its length.
  secret,
};

// One setting the agent takes from its environment: the row that the
// settings reader, `agent -help` and the diagnosis report work from. The
// table itself is app/'s (its fallbacks use subsystems core may not); app/
// hands it to those that need it.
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
  Secrecy secrecy;
  // The value the record holds for this setting, as the reader took it;
  // empty when there is none.
  std::string (*show)(const Settings& s);
};

}  // namespace tw
