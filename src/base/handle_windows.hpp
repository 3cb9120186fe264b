#pragma once

#include <windows.h>

#include <memory>
#include <type_traits>
#include <utility>

// Owners of the Windows handles the agent uses; each is closed once, by the
// function that belongs to its kind.
namespace tw {

namespace detail {

struct LocalFreer {
  void operator()(void* p) const noexcept { LocalFree(p); }
};

}  // namespace detail

// A kernel object (file, pipe, event, process, token): CloseHandle. Both
// null and INVALID_HANDLE_VALUE mean none, since Windows uses either for a
// failed open.
class UniqueHandle {
 public:
  UniqueHandle() noexcept = default;
  explicit UniqueHandle(HANDLE h) noexcept : h_(h) {}
  ~UniqueHandle() { reset(); }
  UniqueHandle(UniqueHandle&& other) noexcept : h_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;

  HANDLE get() const noexcept { return h_; }
  explicit operator bool() const noexcept { return valid(h_); }
  HANDLE release() noexcept { return std::exchange(h_, nullptr); }
  void reset(HANDLE h = nullptr) noexcept {
    if (valid(h_)) CloseHandle(h_);
    h_ = h;
  }
  HANDLE* put() noexcept {
    reset();
    return &h_;
  }

 private:
  static bool valid(HANDLE h) noexcept { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  HANDLE h_ = nullptr;
};

// A service control manager or service handle: CloseServiceHandle.
struct ServiceHandleCloser {
  void operator()(SC_HANDLE h) const noexcept { CloseServiceHandle(h); }
};
using UniqueServiceHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ServiceHandleCloser>;

// An open registry key: RegCloseKey.
struct RegKeyCloser {
  void operator()(HKEY k) const noexcept { RegCloseKey(k); }
};
using UniqueRegKey = std::unique_ptr<std::remove_pointer_t<HKEY>, RegKeyCloser>;

// An icon made from image data (CreateIconFromResourceEx): DestroyIcon.
struct IconDestroyer {
  void operator()(HICON h) const noexcept { DestroyIcon(h); }
};
using UniqueIcon = std::unique_ptr<std::remove_pointer_t<HICON>, IconDestroyer>;

// A menu: DestroyMenu, which also destroys the submenus still attached to it.
struct MenuDestroyer {
  void operator()(HMENU h) const noexcept { DestroyMenu(h); }
};
using UniqueMenu = std::unique_ptr<std::remove_pointer_t<HMENU>, MenuDestroyer>;

// A window: DestroyWindow, which only the thread that created the window may
// call, so an owner lives and dies on that thread.
struct WindowDestroyer {
  void operator()(HWND h) const noexcept { DestroyWindow(h); }
};
using UniqueWindow = std::unique_ptr<std::remove_pointer_t<HWND>, WindowDestroyer>;

// Memory the system allocated with LocalAlloc for the caller (security
// descriptors, access lists, SID texts, FormatMessage buffers): LocalFree.
template <class T>
using LocalPtr = std::unique_ptr<T, detail::LocalFreer>;

}  // namespace tw
