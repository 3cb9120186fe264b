#include <windows.h>

#include <algorithm>
#include <string>
#include <utility>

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

namespace {
class StdinReader final : public Reader {
 public:
  Result<std::size_t> read(std::span<char> buf) override {
    if (buf.empty()) return std::size_t{0};
    HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return std::size_t{0};  // no input at all
    DWORD mode;
    if (!GetConsoleMode(h, &mode)) {
      DWORD n = 0;
      if (!ReadFile(h, buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr)) {
        // The writing end of a pipe went away: that is the end of the input.
        if (GetLastError() == ERROR_BROKEN_PIPE) return std::size_t{0};
        return Unexpected(lastWin32Error());
      }
      return std::size_t{n};
    }
    while (pending_.empty()) {
      wchar_t wide[1024];
      DWORD n = 0;
      if (!ReadConsoleW(h, wide, 1024, &n, nullptr)) {
        // Ctrl-C interrupts the read; the interrupt is the business of
        // whoever watches for it, and the read goes on.
        if (GetLastError() == ERROR_OPERATION_ABORTED) continue;
        return Unexpected(lastWin32Error());
      }
      if (n == 0) return std::size_t{0};
      std::wstring_view got(wide, n);
      // A surrogate pair may be cut by the buffer's end: keep the first half
      // for the next read.
      std::wstring text = std::exchange(highSurrogate_, std::wstring());
      text.append(got);
      if (!text.empty() && text.back() >= 0xD800 && text.back() <= 0xDBFF) {
        highSurrogate_ = text.back();
        text.pop_back();
      }
      pending_ = toUtf8(text);
    }
    std::size_t n = std::min(buf.size(), pending_.size());
    std::copy_n(pending_.data(), n, buf.data());
    pending_.erase(0, n);
    return n;
  }

 private:
  std::string pending_;
  std::wstring highSurrogate_;
};
}  // namespace

std::shared_ptr<Reader> stdinReader() {
  static auto r = std::make_shared<StdinReader>();
  return r;
}

std::shared_ptr<Writer> stderrWriter() {
  static auto w = std::make_shared<HandleWriter>(STD_ERROR_HANDLE);
  return w;
}

std::shared_ptr<Writer> stdoutWriter() {
  static auto w = std::make_shared<HandleWriter>(STD_OUTPUT_HANDLE);
  return w;
}

}  // namespace tw
