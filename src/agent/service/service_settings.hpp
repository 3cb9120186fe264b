#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/env_file.hpp"
#include "base/error.hpp"

// The installed service's own settings, for a console that wants to check
// what the service meets rather than what its own environment says: on
// Windows the REG_MULTI_SZ "Environment" value of the service's key (one
// NAME=value a string, which the service control manager adds to the
// service's environment), on Linux the environment file that the systemd
// unit names.
namespace tw {

struct ServiceSettings {
  // What the service is given; empty when it is given nothing of its own.
  EnvValues values;
  // Whose settings these are, for the report's first line: "the service
  // TarnwickAgent's (its registry Environment value)".
  std::string whose;
  // What was set aside while reading them (a line of the file without "=").
  std::vector<std::string> problems;
};

// Where the service's settings are: the service's name on Windows, the
// environment file's path on Linux.
std::string serviceSettingsPlace();

// Whether a console diagnosis checks the service's settings without being
// asked: on Windows always (a console that cannot read them falls back to
// its own); on Linux as root, when the file at place exists.
bool serviceSettingsByDefault(std::string_view place);

// Reads the settings at place. A service given nothing (no Environment
// value; no file, which the unit allows) has none of its own: the built-in
// defaults. Fails when the service is not installed (Windows) or the
// settings cannot be read (an administrator's, or root's, alone).
Result<ServiceSettings> readServiceSettings(std::string_view place);

}  // namespace tw
