#include <windows.h>

#include <cstring>
#include <string>

#include "base/syserror.hpp"
#include "base/syserror_windows.hpp"
#include "base/utf_windows.hpp"

namespace tw {

Error errnoError(int errnoValue) {
  char buf[256];
  if (strerror_s(buf, sizeof buf, errnoValue) != 0) buf[0] = '\0';
  return Error(buf, ErrorDomain::posix, errnoValue);
}

Error win32Error(unsigned long code) {
  wchar_t* text = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  std::string message;
  if (n > 0 && text) {
    message = toUtf8(std::wstring_view(text, n));
    LocalFree(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                                message.back() == ' ')) {
      message.pop_back();
    }
  }
  if (message.empty()) message = "Windows error " + std::to_string(code);
  return Error(std::move(message), ErrorDomain::win32, static_cast<long>(code));
}

Error lastWin32Error() { return win32Error(GetLastError()); }

}  // namespace tw
