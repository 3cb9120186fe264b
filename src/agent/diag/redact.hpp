#pragma once

// What a diagnosis report may show of secrets: their length, never their
// value.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/core/setting_info.hpp"
#include "agent/core/settings.hpp"

namespace tw {

// "<redacted, 41 characters>".
std::string redactedLength(std::string_view secret);

// The text with every occurrence of a known secret replaced by its length,
// and, defensively, whatever looks like a credential: a bearer token, a
// JSON Web Token, and the value of a name that ends in token, secret,
// password, key or code ("access_token":"...", TW_ACCESS_TOKEN=...,
// ?api_key=...).
std::string redactText(std::string_view text, const std::vector<std::string>& secrets);

// The values of the settings the table calls secret, for redactText.
std::vector<std::string> secretsOf(std::span<const SettingInfo> table, const Settings& settings);

// One line per setting the table lists for users, NAME=value as the
// reader took it ("(not set)" when the record holds none), a secret as its
// length, then the reader's warnings. The lines are finished: the known
// secrets and whatever looks like a credential are already out of the
// values, and running the pattern over a whole line again would take
// "(not set)" for a secret's value.
std::vector<std::string> settingsLines(std::span<const SettingInfo> table,
                                       const Settings& settings);

}  // namespace tw
