#include <fmt/format.h>
#include <windows.h>

#include <algorithm>

#include "agent/core/identity.hpp"
#include "agent/service/service_settings.hpp"
#include "base/handle_windows.hpp"
#include "base/syserror_windows.hpp"
#include "base/utf_windows.hpp"

namespace tw {

namespace {

// The strings of a REG_MULTI_SZ value: each ends with a NUL, and an empty
// string (or the data's end) ends the list.
std::vector<std::wstring> multiStrings(const std::wstring& data) {
  std::vector<std::wstring> out;
  for (std::size_t at = 0; at < data.size();) {
    const std::size_t end = std::min(data.find(L'\0', at), data.size());
    if (end == at) break;
    out.emplace_back(data, at, end - at);
    at = end + 1;
  }
  return out;
}

}  // namespace

std::string serviceSettingsPlace() { return std::string(identity::kServiceName); }

bool serviceSettingsByDefault(std::string_view) { return true; }

Result<ServiceSettings> readServiceSettings(std::string_view place) {
  const std::string name(place);
  const std::wstring keyPath = L"SYSTEM\\CurrentControlSet\\Services\\" + toWide(name);
  HKEY raw = nullptr;
  LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0,
                             KEY_QUERY_VALUE | KEY_WOW64_64KEY, &raw);
  if (rc == ERROR_FILE_NOT_FOUND) {
    return Unexpected(Error(fmt::format("the service {} is not installed", name)));
  }
  if (rc != ERROR_SUCCESS) {
    return Unexpected(wrap(fmt::format("the service {}'s registry key", name),
                           win32Error(static_cast<unsigned long>(rc))));
  }
  UniqueRegKey key(raw);

  ServiceSettings out;
  out.whose = fmt::format("the service {}'s (its registry Environment value)", name);
  DWORD type = 0;
  DWORD bytes = 0;
  rc = RegQueryValueExW(key.get(), L"Environment", nullptr, &type, nullptr, &bytes);
  if (rc == ERROR_FILE_NOT_FOUND) {
    out.whose =
        fmt::format("the service {}'s (it has no Environment value: the built-in defaults)", name);
    return out;
  }
  std::wstring data;
  // The value may grow between the two reads: ask again with its new size.
  while (rc == ERROR_SUCCESS || rc == ERROR_MORE_DATA) {
    data.assign(bytes / sizeof(wchar_t) + 1, L'\0');
    DWORD size = static_cast<DWORD>(data.size() * sizeof(wchar_t));
    rc = RegQueryValueExW(key.get(), L"Environment", nullptr, &type,
                          reinterpret_cast<BYTE*>(data.data()), &size);
    if (rc == ERROR_SUCCESS) {
      data.resize(size / sizeof(wchar_t));
      break;
    }
    bytes = size;
  }
  if (rc != ERROR_SUCCESS) {
    return Unexpected(wrap(fmt::format("the service {}'s Environment value", name),
                           win32Error(static_cast<unsigned long>(rc))));
  }
  if (type != REG_MULTI_SZ) {
    return Unexpected(Error(fmt::format(
        "the service {}'s Environment value is not a list of strings (REG_MULTI_SZ)", name)));
  }
  // NAME=value, as the service control manager takes each string: the
  // name ends at the first "=" after its first character.
  int index = 0;
  for (const std::wstring& entry : multiStrings(data)) {
    ++index;
    const std::string text = toUtf8(entry);
    const std::size_t eq = text.find('=', 1);
    if (eq == std::string::npos) {
      out.problems.push_back(
          fmt::format("the Environment value's string {}: set aside: no \"=\" in it", index));
      continue;
    }
    out.values[text.substr(0, eq)] = text.substr(eq + 1);
  }
  return out;
}

}  // namespace tw
