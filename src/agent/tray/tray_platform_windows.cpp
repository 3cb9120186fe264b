#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <chrono>
#include <string>

#include "agent/tray/res/resource.h"
#include "agent/tray/tray_platform.hpp"
#include "base/handle_windows.hpp"
#include "base/syserror_windows.hpp"
#include "base/utf_windows.hpp"

namespace tw {

namespace {

// A program of the system by its full path: looked up by name alone, it
// would first be searched for beside the tray and in the working folder.
Result<std::wstring> systemProgram(std::wstring_view name) {
  wchar_t dir[MAX_PATH];
  UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return Unexpected(wrap("system folder", lastWin32Error()));
  return std::wstring(dir, n) + L"\\" + std::wstring(name);
}

// This process's environment with name set to value, as CreateProcessW takes
// one: "name=value" strings, each ended by a zero, and one more zero.
std::wstring environmentWith(std::wstring_view name, std::wstring_view value) {
  std::wstring block;
  if (wchar_t* env = GetEnvironmentStringsW()) {
    for (const wchar_t* p = env; *p; p += std::wcslen(p) + 1) {
      std::wstring_view entry(p);
      const bool same =
          entry.size() > name.size() && entry[name.size()] == L'=' &&
          CompareStringOrdinal(entry.data(), static_cast<int>(name.size()), name.data(),
                               static_cast<int>(name.size()), TRUE) == CSTR_EQUAL;
      if (same) continue;
      block.append(entry).push_back(L'\0');
    }
    FreeEnvironmentStringsW(env);
  }
  block.append(name).append(L"=").append(value).push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

Result<UniqueHandle> startProcess(const std::wstring& program, const std::string& commandLine,
                                  DWORD flags, std::wstring* environment) {
  std::wstring cl = toWide(commandLine);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (environment) flags |= CREATE_UNICODE_ENVIRONMENT;
  if (!CreateProcessW(program.c_str(), cl.data(), nullptr, nullptr, FALSE, flags,
                      environment ? environment->data() : nullptr, nullptr, &si, &pi)) {
    return Unexpected(wrap("start " + toUtf8(program), lastWin32Error()));
  }
  UniqueHandle thread(pi.hThread);
  return UniqueHandle(pi.hProcess);
}

}  // namespace

Error shellOpen(std::string_view target) {
  auto rundll32 = systemProgram(L"rundll32.exe");
  if (!rundll32) return rundll32.error();
  auto started =
      startProcess(*rundll32, shellOpenCommandLine(toUtf8(*rundll32), target), 0, nullptr);
  return started ? Error() : started.error();
}

Error startPullWindow(const Context& ctx, std::string_view exe) {
  auto cmd = systemProgram(L"cmd.exe");
  if (!cmd) return cmd.error();
  std::wstring env = environmentWith(toWide(kPullExeVariable), toWide(exe));
  auto process = startProcess(*cmd, pullWindowCommandLine(toUtf8(*cmd)), CREATE_NO_WINDOW, &env);
  if (!process) return process.error();
  for (;;) {
    DWORD r = WaitForSingleObject(process->get(), 100);
    if (r == WAIT_OBJECT_0) break;
    if (r == WAIT_FAILED) return wrap("wait for cmd", lastWin32Error());
    if (ctx.done()) return ctx.err();
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(process->get(), &code)) return wrap("cmd", lastWin32Error());
  if (code != 0) return Error("cmd: exit status " + std::to_string(code));
  return {};
}

Result<bool> fullScreenAppInFront() {
  // Looked up rather than imported: a shell32 without it (some Wine
  // builds) then costs this answer, not the program's start. The tray's
  // notification icon has shell32 loaded already.
  using QueryFn = HRESULT(WINAPI*)(QUERY_USER_NOTIFICATION_STATE*);
  static const auto query = [] {
    HMODULE shell = GetModuleHandleW(L"shell32.dll");
    // Through void(*)(), the cast GCC takes as deliberate.
    return reinterpret_cast<QueryFn>(reinterpret_cast<void (*)()>(
        shell ? GetProcAddress(shell, "SHQueryUserNotificationState") : nullptr));
  }();
  if (!query) return Unexpected(Error("shell32 has no SHQueryUserNotificationState"));
  QUERY_USER_NOTIFICATION_STATE state{};
  const HRESULT hr = query(&state);
  if (FAILED(hr)) {
    return Unexpected(
        wrap("SHQueryUserNotificationState", win32Error(static_cast<unsigned long>(hr))));
  }
  return state == QUNS_BUSY || state == QUNS_RUNNING_D3D_FULL_SCREEN ||
         state == QUNS_PRESENTATION_MODE;
}

void detachFromConsole() { FreeConsole(); }

std::string_view trayIconBytes() {
  HMODULE self = GetModuleHandleW(nullptr);
  HRSRC found = FindResourceW(self, MAKEINTRESOURCEW(TW_TRAY_ICON_BYTES), RT_RCDATA);
  if (!found) return {};
  HGLOBAL loaded = LoadResource(self, found);
  const void* data = loaded ? LockResource(loaded) : nullptr;
  if (!data) return {};
  // Resources live as long as the module; nothing to free.
  return std::string_view(static_cast<const char*>(data), SizeofResource(self, found));
}

}  // namespace tw
