/*
 * Builds a one-line description of the running Windows from functions looked up in ntdll at run
 * time, so a missing one shortens the text instead of failing.
 */
#include <windows.h>

#include <string>

#include "agent/diag/os_info.hpp"

namespace tw {

namespace {

using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
using WineGetVersionFn = const char*(__cdecl*)();

}  // namespace

// RtlGetVersion rather than GetVersionEx, which answers what the program's
// manifest claims to know rather than what runs.
std::string osDescription() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  std::string text = "Windows";
  if (!ntdll) return text;
  auto rtlGetVersion = reinterpret_cast<RtlGetVersionFn>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
  OSVERSIONINFOW info{};
  // RtlGetVersion needs the structure's size filled in before the call; it returns 0 on success.
  info.dwOSVersionInfoSize = sizeof info;
  if (rtlGetVersion && rtlGetVersion(&info) == 0) {
    text += " " + std::to_string(info.dwMajorVersion) + "." + std::to_string(info.dwMinorVersion) +
            "." + std::to_string(info.dwBuildNumber);
  }
  auto wineVersion = reinterpret_cast<WineGetVersionFn>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "wine_get_version")));
  // Wine's ntdll exports this function and Windows' own does not, so finding it tells the two
  // apart.
  if (wineVersion) text += std::string(" (Wine ") + wineVersion() + ")";
  return text;
}

}  // namespace tw
