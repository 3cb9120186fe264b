// The real tray mode with a stand-in for the agent, for tray_ui_test.sh to
// look at and click under Xvfb. Everything the script sees and drives goes
// through files in the folder named by TW_TRAY_FAKE_DIR:
//
//   status.json    the answer to "status" and "fullscreen" (missing or
//                  "down": no agent)
//   stats.json     the answer to "stats" (missing: an agent without it)
//   enroll.json    the answer to "enroll", after which
//                  status-after-enroll.json, if any, becomes status.json
//   models.txt     the models Ollama has, one a line (missing: not running)
//   commands.log   every pipe command the tray sent, one a line
//   request        "menus N" or "tooltips N": the inspector takes the
//                  request away, then answers in menus.txt or tooltips.txt,
//                  whose first line is "request N"
//   pull-started   written by this program when started with -pull, which
//                  then waits for pull-close
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/core/status.hpp"
#include "agent/ollama/ollama_address.hpp"
#include "agent/tray/tray_mode.hpp"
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

Result<RelayStatsSnapshot> fakeStats(const Context&) {
  appendLine("commands.log", "stats");
  const std::string text = readText("stats.json");
  if (text.empty()) return Unexpected(Error("unknown cmd: stats"));
  return decodeRelayStats(trimSpace(text));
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

std::string hex(const void* p) {
  std::ostringstream out;
  out << "0x" << std::hex << reinterpret_cast<std::uintptr_t>(p);
  return out.str();
}

// Every open popup menu of this process, as the user sees it: the items of
// the real Win32 menus with their state and place on the screen. Each menu
// is named by its window, which a menu opened again does not keep: the
// script can tell the menu it measured from one opened since. The first
// line tells whether the tray's thread is in a menu's loop, which it enters
// before the menu shows.
std::string describeMenus(DWORD uiThread) {
  std::ostringstream out;
  GUITHREADINFO gui{};
  gui.cbSize = sizeof gui;
  const bool inMenu = GetGUIThreadInfo(uiThread, &gui) && (gui.flags & GUI_INMENUMODE);
  out << "mode " << (inMenu ? "menu" : "none") << "\n";
  std::vector<HWND> popups;
  EnumWindows(
      [](HWND h, LPARAM found) -> BOOL {
        DWORD pid = 0;
        GetWindowThreadProcessId(h, &pid);
        if (pid == GetCurrentProcessId() && IsWindowVisible(h) && windowClass(h) == "#32768") {
          reinterpret_cast<std::vector<HWND>*>(found)->push_back(h);
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&popups));
  for (HWND popup : popups) {
    // With a time limit: the inspector must answer even while the tray's
    // thread is busy, and a menu that does not answer is reported empty.
    DWORD_PTR got = 0;
    SendMessageTimeoutW(popup, kGetMenuHandle, 0, 0, SMTO_ABORTIFHUNG, 2000, &got);
    auto menu = reinterpret_cast<HMENU>(got);
    const int count = menu ? GetMenuItemCount(menu) : 0;
    const std::string name = hex(popup);
    out << "menu " << name << " " << count << "\n";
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
      out << name << "\t" << i << "\t" << toUtf8(text) << "\t" << flags << "\t" << rc.left << ","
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

void inspect(const std::atomic<bool>& stop, DWORD uiThread) {
  while (!stop) {
    std::this_thread::sleep_for(50ms);
    // Taken away whole before it is read: a request the script writes
    // meanwhile is a new file, which stays for the next turn.
    if (renameReplace(fakePath("request"), fakePath("request.taken"))) continue;
    const std::string request(trimSpace(readText("request.taken")));
    const std::size_t space = request.find(' ');
    const std::string what = request.substr(0, space);
    // The request's number, first in the answer.
    const std::string head =
        "request " + (space == std::string::npos ? "" : request.substr(space + 1)) + "\n";
    if (what == "menus") writeText("menus.txt", head + describeMenus(uiThread));
    if (what == "tooltips") writeText("tooltips.txt", head + describeTooltips());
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
  TrayDeps deps = defaultTrayDeps(fakeDial, fakeStats, std::string(kOllamaBase));
  deps.listInstalled = fakeInstalled;
  std::atomic<bool> stop{false};
  // runTray runs the tray's window and menus on this thread.
  std::thread inspector(inspect, std::cref(stop), GetCurrentThreadId());
  const int status = runTray(deps) ? 1 : 0;
  stop = true;
  inspector.join();
  return status;
}
