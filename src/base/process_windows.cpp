#include <windows.h>

#include <string>

#include "base/process.hpp"
#include "base/syserror_windows.hpp"
#include "base/utf_windows.hpp"

namespace tw {

Result<std::string> executablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return Unexpected(wrap("executable path", lastWin32Error()));
    // A full buffer means the path was cut short.
    if (n < buf.size()) {
      buf.resize(n);
      return toUtf8(buf);
    }
    if (buf.size() >= 32768)
      return Unexpected(wrap("executable path", win32Error(ERROR_INSUFFICIENT_BUFFER)));
    buf.resize(buf.size() * 2);
  }
}

long currentProcessId() { return static_cast<long>(GetCurrentProcessId()); }

void endProcessNow(int status) {
  // Not ExitProcess: that would run the runtime's exit handlers, which may
  // wait for locks held by the threads it just stopped.
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
  ExitProcess(static_cast<UINT>(status));
}

}  // namespace tw
