#pragma once

// What a diagnosis report may show of secrets: their length, never their
// value.

#include <string>
#include <string_view>
#include <vector>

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

// The settings' secret values (the static access token), for redactText.
std::vector<std::string> secretsOf(const Settings& settings);

// One line per setting, NAME=value as the reader took it ("(not set)" when
// it applies its default), secrets as their length.
std::vector<std::string> settingsLines(const Settings& settings);

}  // namespace tw
