// The real tray mode with a stand-in for the agent, for tray_ui_test.sh to
// look at and click under Xvfb. Everything the script sees and drives goes
// through files in the folder named by TW_TRAY_FAKE_DIR:
//
//   status.json    the answer to "status" (missing or "down": no agent)
//   enroll.json    the answer to "enroll", after which
//                  status-after-enroll.json, if any, becomes status.json
//   models.txt     the models Ollama has, one a line (missing: not running)
//   commands.log   every pipe command the tray sent, one a line
//   request        "menus" or "tooltips": the inspector answers in
//                  menus.txt or tooltips.txt and removes the request
//   pull-started   written by this program when started with -pull, which
//                  then waits for pull-close
#include <windows.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/core/status.hpp"
#include "agent/tray/tray.hpp"
#include "base/appendfile.hpp"
#include "base/env.hpp"
#include "base/fs.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "base/utf_windows.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tw;

constexpr UINT kGetMenuHandle = 0x01E1;  // MN_GETHMENU

std::string fakeDir() { return getEnv("TW_TRAY_FAKE_DIR").value_or("."); }
std::string fakePath(std::string_view name) { return joinPath(fakeDir(), name); }

bool isFile(const std::string& path) {
  return GetFileAttributesW(toWide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string readText(std::string_view name) {
  auto text = readFile(fakePath(name));
  return text ? *text : "";
}

// Written under another name first, so the script never reads half a file.
void writeText(std::string_view name, const std::string& text) {
  const std::string tmp = fakePath(std::string(name) + ".tmp");
  (void)removeFile(tmp);
  if (!writeNewFile(tmp, text, 0600)) (void)renameReplace(tmp, fakePath(name));
}

void appendLine(std::string_view name, std::string_view line) {
  if (auto out = openAppend(fakePath(name), 0600)) (void)(*out)->write(std::string(line) + "\n");
}

Result<ipcResponse> fakeDial(const Context&, std::string_view cmd) {
  appendLine("commands.log", cmd);
  const std::string text = readText(cmd == "enroll" ? "enroll.json" : "status.json");
  // An agent starting an enrollment reports it from then on.
  if (cmd == "enroll")
    (void)renameReplace(fakePath("status-after-enroll.json"), fakePath("status.json"));
  if (text.empty() || text.starts_with("down")) {
    return Unexpected(
        Error("open \\\\.\\pipe\\hearthlink-agent: The system cannot find the file specified."));
  }
  return decodeIpcResponse(trimSpace(text));
}

InstalledModels fakeInstalled(const Context&) {
  auto text = readFile(fakePath("models.txt"));
  if (!text) return {};
  InstalledModels out{{}, true};
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) out.names.push_back(line);
  }
  return out;
}

std::string windowClass(HWND h) {
  wchar_t buf[64] = {};
  GetClassNameW(h, buf, 64);
  return toUtf8(buf);
}

// Every open popup menu of this process, as the user sees it: the items of
// the real Win32 menus with their state and place on the screen.
std::string describeMenus() {
  std::vector<HWND> popups;
  EnumWindows(
      [](HWND h, LPARAM out) -> BOOL {
        DWORD pid = 0;
        GetWindowThreadProcessId(h, &pid);
        if (pid == GetCurrentProcessId() && IsWindowVisible(h) && windowClass(h) == "#32768") {
          reinterpret_cast<std::vector<HWND>*>(out)->push_back(h);
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&popups));
  std::ostringstream out;
  for (std::size_t m = 0; m < popups.size(); ++m) {
    auto menu = reinterpret_cast<HMENU>(SendMessageW(popups[m], kGetMenuHandle, 0, 0));
    const int count = menu ? GetMenuItemCount(menu) : 0;
    out << "menu " << m << " " << count << "\n";
    for (int i = 0; i < count; ++i) {
      wchar_t text[256] = {};
      MENUITEMINFOW mii{};
      mii.cbSize = sizeof mii;
      mii.fMask = MIIM_FTYPE | MIIM_STATE | MIIM_STRING | MIIM_SUBMENU;
      mii.dwTypeData = text;
      mii.cch = 255;
      GetMenuItemInfoW(menu, static_cast<UINT>(i), TRUE, &mii);
      RECT rc{};
      GetMenuItemRect(nullptr, menu, static_cast<UINT>(i), &rc);
      std::string flags;
      if (mii.fType & MFT_SEPARATOR) flags += "separator,";
      if (mii.fState & MFS_DISABLED) flags += "disabled,";
      if (mii.fState & MFS_HILITE) flags += "hilite,";
      if (mii.hSubMenu) flags += "submenu,";
      out << m << "\t" << i << "\t" << toUtf8(text) << "\t" << flags << "\t" << rc.left << ","
          << rc.top << "," << rc.right << "," << rc.bottom << "\n";
    }
  }
  return out.str();
}

// The texts of the visible tooltips of every process (the notification
// area's among them), as their windows give them.
std::string describeTooltips() {
  std::vector<HWND> tips;
  EnumWindows(
      [](HWND h, LPARAM out) -> BOOL {
        if (IsWindowVisible(h) && windowClass(h) == "tooltips_class32") {
          reinterpret_cast<std::vector<HWND>*>(out)->push_back(h);
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&tips));
  std::ostringstream out;
  for (HWND h : tips) {
    DWORD pid = 0;
    GetWindowThreadProcessId(h, &pid);
    wchar_t text[512] = {};
    DWORD_PTR got = 0;
    SendMessageTimeoutW(h, WM_GETTEXT, 512, reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG, 2000,
                        &got);
    out << (pid == GetCurrentProcessId() ? "own" : "other") << "\t" << toUtf8(text) << "\n";
  }
  return out.str();
}

void inspect(const std::atomic<bool>& stop) {
  while (!stop) {
    const std::string request(trimSpace(readText("request")));
    if (request == "menus") writeText("menus.txt", describeMenus());
    if (request == "tooltips") writeText("tooltips.txt", describeTooltips());
    if (!request.empty()) DeleteFileW(toWide(fakePath("request")).c_str());
    std::this_thread::sleep_for(50ms);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "-pull") {
    // Like the real pull window, it stays until it is told to go.
    auto self = executablePath();
    writeText("pull-started", (self ? *self : "?") + " -pull\n");
    for (int i = 0; i < 600 && !isFile(fakePath("pull-close")); ++i) {
      std::this_thread::sleep_for(50ms);
    }
    return 0;
  }
  TrayDeps deps = defaultTrayDeps(fakeDial);
  deps.listInstalled = fakeInstalled;
  std::atomic<bool> stop{false};
  std::thread inspector(inspect, std::cref(stop));
  const int status = runTray(deps) ? 1 : 0;
  stop = true;
  inspector.join();
  return status;
}
