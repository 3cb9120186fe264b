#include <windows.h>
// windows.h first: tlhelp32.h needs its types.
#include <tlhelp32.h>

#include "agent/lending/process_watch.hpp"
#include "base/handle_windows.hpp"
#include "base/syserror_windows.hpp"
#include "base/text.hpp"
#include "base/utf_windows.hpp"

namespace tw {

Result<std::vector<std::string>> runningProcessNames() {
  UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return Unexpected(wrap("list processes", lastWin32Error()));
  std::vector<std::string> names;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  if (!Process32FirstW(snapshot.get(), &entry)) {
    return Unexpected(wrap("list processes", lastWin32Error()));
  }
  do {
    if (entry.szExeFile[0] != L'\0') names.push_back(toUtf8(entry.szExeFile));
  } while (Process32NextW(snapshot.get(), &entry));
  if (DWORD err = GetLastError(); err != ERROR_NO_MORE_FILES) {
    return Unexpected(wrap("list processes", win32Error(err)));
  }
  return names;
}

std::string programNameKey(std::string_view name) {
  bool ascii = true;
  for (unsigned char c : name) ascii = ascii && c < 0x80;
  if (ascii) return toLowerAscii(name);
  // Beyond ASCII, the system's own case mapping, as its file names use.
  std::wstring wide = toWide(name);
  if (wide.empty()) return {};
  int n = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, wide.data(),
                        static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr, 0);
  if (n <= 0) return toLowerAscii(name);
  std::wstring folded(static_cast<std::size_t>(n), L'\0');
  LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, wide.data(), static_cast<int>(wide.size()),
                folded.data(), n, nullptr, nullptr, 0);
  return toUtf8(folded);
}

}  // namespace tw
