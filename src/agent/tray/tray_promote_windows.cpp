#include <windows.h>

#include <string>
#include <vector>

#include "agent/core/logging.hpp"
#include "agent/tray/tray_promote.hpp"
#include "base/handle_windows.hpp"
#include "base/syserror_windows.hpp"
#include "base/utf_windows.hpp"

namespace tw {

namespace {

constexpr wchar_t kSettingsKey[] = L"Control Panel\\NotifyIconSettings";

Result<std::vector<std::wstring>> subkeyNames(HKEY key) {
  DWORD count = 0, longest = 0;
  LSTATUS st = RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &count, &longest, nullptr, nullptr,
                                nullptr, nullptr, nullptr, nullptr);
  if (st != ERROR_SUCCESS) return Unexpected(wrap("listing icon settings", win32Error(st)));
  std::vector<std::wstring> names;
  std::wstring buf(longest + 1, L'\0');
  for (DWORD i = 0;; ++i) {
    DWORD len = static_cast<DWORD>(buf.size());
    st = RegEnumKeyExW(key, i, buf.data(), &len, nullptr, nullptr, nullptr, nullptr);
    if (st == ERROR_NO_MORE_ITEMS) break;
    if (st == ERROR_MORE_DATA) {
      // A longer name was added since the count: make room, read it again.
      buf.resize(buf.size() * 2);
      --i;
      continue;
    }
    if (st != ERROR_SUCCESS) return Unexpected(wrap("listing icon settings", win32Error(st)));
    names.emplace_back(buf.data(), len);
  }
  return names;
}

// A text value as stored (REG_EXPAND_SZ is not expanded).
std::optional<std::wstring> readText(HKEY key, const wchar_t* name) {
  DWORD type = 0, size = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return {};
  if (type != REG_SZ && type != REG_EXPAND_SZ) return {};
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  size = static_cast<DWORD>(value.size() * sizeof(wchar_t));
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &size) !=
          ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ)) {
    return {};
  }
  value.resize(size / sizeof(wchar_t));
  // Stored texts usually, but not always, end in a zero.
  while (!value.empty() && value.back() == L'\0') value.pop_back();
  return value;
}

bool hasInteger(HKEY key, const wchar_t* name) {
  DWORD type = 0;
  unsigned long long value = 0;
  DWORD size = sizeof value;
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) !=
      ERROR_SUCCESS) {
    return false;
  }
  return (type == REG_DWORD && size == sizeof(DWORD)) ||
         (type == REG_QWORD && size == sizeof value);
}

}  // namespace

Result<bool> setIconPromoted(std::string_view ownPath) {
  HKEY raw = nullptr;
  // Older Windows versions have no such key, and newer ones make it only
  // once the icon has been seen: neither is an error.
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kSettingsKey, 0, KEY_ENUMERATE_SUB_KEYS, &raw) !=
      ERROR_SUCCESS) {
    return false;
  }
  UniqueRegKey settings(raw);
  auto names = subkeyNames(settings.get());
  if (!names) return Unexpected(names.error());

  for (const std::wstring& name : *names) {
    HKEY rawSub = nullptr;
    if (RegOpenKeyExW(settings.get(), name.c_str(), 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &rawSub) !=
        ERROR_SUCCESS) {
      continue;
    }
    UniqueRegKey sub(rawSub);
    std::optional<std::wstring> registered = readText(sub.get(), L"ExecutablePath");
    if (!registered || !sameExecutable(toUtf8(*registered), ownPath)) continue;

    // This is the tray's entry; any integer here is the user's choice.
    if (hasInteger(sub.get(), L"IsPromoted")) return true;
    const DWORD one = 1;
    LSTATUS st = RegSetValueExW(sub.get(), L"IsPromoted", 0, REG_DWORD,
                                reinterpret_cast<const BYTE*>(&one), sizeof one);
    if (st != ERROR_SUCCESS) return Unexpected(wrap("setting IsPromoted", win32Error(st)));
    logMessage("tray: promoted notification icon to the taskbar");
    return true;
  }
  return false;
}

}  // namespace tw
