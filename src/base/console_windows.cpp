#include <windows.h>

#include "base/console.hpp"
#include "base/syserror_windows.hpp"
#include "base/utf_windows.hpp"

namespace tw {

namespace {
class HandleWriter final : public Writer {
 public:
  explicit HandleWriter(DWORD which) : which_(which) {}
  Error write(std::string_view data) override {
    HANDLE h = GetStdHandle(which_);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return {};  // no console, nothing to show
    DWORD mode;
    if (GetConsoleMode(h, &mode)) {
      std::wstring wide = toWide(data);
      const wchar_t* p = wide.data();
      std::size_t left = wide.size();
      while (left > 0) {
        DWORD written = 0;
        if (!WriteConsoleW(h, p, static_cast<DWORD>(left), &written, nullptr)) {
          return lastWin32Error();
        }
        p += written;
        left -= written;
      }
      return {};
    }
    while (!data.empty()) {
      DWORD written = 0;
      if (!WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &written, nullptr)) {
        return lastWin32Error();
      }
      data.remove_prefix(written);
    }
    return {};
  }

 private:
  DWORD which_;
};
}  // namespace

std::shared_ptr<Writer> stderrWriter() {
  static auto w = std::make_shared<HandleWriter>(STD_ERROR_HANDLE);
  return w;
}

std::shared_ptr<Writer> stdoutWriter() {
  static auto w = std::make_shared<HandleWriter>(STD_OUTPUT_HANDLE);
  return w;
}

}  // namespace tw
