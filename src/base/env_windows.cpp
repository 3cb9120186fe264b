#include <windows.h>

#include <string>

#include "base/env.hpp"
#include "base/utf_windows.hpp"

namespace tw {

// Read through the wide API: the C runtime's getenv would give the ANSI code
// page, not UTF-8.
std::optional<std::string> getEnv(std::string_view name) {
  std::wstring wname = toWide(name);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n <= 1) return std::nullopt;
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  if (n == 0) return std::nullopt;
  value.resize(n);
  return toUtf8(value);
}

}  // namespace tw

namespace tw {

void setEnv(std::string_view name, std::string_view value) {
  SetEnvironmentVariableW(toWide(name).c_str(), toWide(value).c_str());
}

void unsetEnv(std::string_view name) { SetEnvironmentVariableW(toWide(name).c_str(), nullptr); }

}  // namespace tw
