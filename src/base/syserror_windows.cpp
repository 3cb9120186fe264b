#include "base/syserror_windows.hpp"

#include <windows.h>

#include <cstring>
#include <string>

#include "base/handle_windows.hpp"
#include "base/syserror.hpp"
#include "base/utf_windows.hpp"

namespace tw {

Error errnoError(int errnoValue) {
  char buf[256];
  if (strerror_s(buf, sizeof buf, errnoValue) != 0) buf[0] = '\0';
  return Error(buf, ErrorDomain::posix, errnoValue);
}

namespace {

// WinHTTP's codes (12001-12999) have their texts in winhttp.dll, not in the
// system's message table.
bool isWinHttpCode(unsigned long code) { return code > 12000 && code < 13000; }

// Wine's winhttp.dll carries no message table; the codes a transfer can end
// with get texts worded like Windows' own, so messages read alike on both.
const char* winHttpFallbackText(unsigned long code) {
  static constexpr struct {
    unsigned long code;
    const char* text;
  } kTexts[] = {
      {12002, "The operation timed out"},
      {12004, "An internal error occurred in the Microsoft Windows HTTP Services"},
      {12005, "The URL is invalid"},
      {12006, "The URL does not use a recognized protocol"},
      {12007, "The server name or address could not be resolved"},
      {12017, "The operation has been canceled"},
      {12029, "A connection with the server could not be established"},
      {12030, "The connection with the server was terminated abnormally"},
      {12037, "The date in the certificate is invalid or has expired"},
      {12038, "The host name in the certificate is invalid or does not match"},
      {12045, "The certificate authority is invalid or incorrect"},
      {12152, "The server returned an invalid or unrecognized response"},
      {12156, "The HTTP redirect request failed"},
      {12157, "An error occurred in the secure channel support"},
      {12169, "The certificate is invalid"},
      {12170, "The certificate has been revoked"},
      {12175, "A security error occurred"},
      {12179, "The supplied certificate is invalid for the requested purpose"},
  };
  for (const auto& t : kTexts) {
    if (t.code == code) return t.text;
  }
  return nullptr;
}

}  // namespace

Error win32Error(unsigned long code) {
  LocalPtr<wchar_t> owned;
  wchar_t* text = nullptr;
  DWORD flags =
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  HMODULE module = isWinHttpCode(code) ? GetModuleHandleW(L"winhttp.dll") : nullptr;
  if (module) flags |= FORMAT_MESSAGE_FROM_HMODULE;
  DWORD n = FormatMessageW(flags, module, code, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  owned.reset(text);
  std::string message;
  if (n > 0 && text) {
    message = toUtf8(std::wstring_view(text, n));
    while (!message.empty() &&
           (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) {
      message.pop_back();
    }
  }
  if (message.empty() && isWinHttpCode(code)) {
    if (const char* fallback = winHttpFallbackText(code)) message = fallback;
  }
  if (message.empty()) message = "Windows error " + std::to_string(code);
  return Error(std::move(message), ErrorDomain::win32, static_cast<long>(code));
}

Error lastWin32Error() { return win32Error(GetLastError()); }

}  // namespace tw
