#include <windows.h>
// After windows.h, which they rely on.
#include <commctrl.h>
#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <cwchar>
#include <map>
#include <string>
#include <vector>

#include "agent/core/identity.hpp"
#include "agent/core/logging.hpp"
#include "agent/tray/ico.hpp"
#include "agent/tray/systray.hpp"
#include "base/handle_windows.hpp"
#include "base/syserror_windows.hpp"
#include "base/utf_windows.hpp"

namespace tw {

namespace {

constexpr UINT kTrayCallback = WM_APP + 1;  // mouse events on the icon
constexpr UINT kSyncMessage = WM_APP + 2;   // the state changed
constexpr UINT kQuitMessage = WM_APP + 3;   // quit was asked for
constexpr UINT kIconId = 1;
constexpr UINT_PTR kItemTipId = 1;
constexpr int kItemTipWidth = 420;

// Sets what differs between the entry at pos and mii, and nothing else.
// The menu keeps state of its own in an entry while it is open: the
// selection (MFS_HILITE) and, in Wine, which entry's submenu is shown. A
// state written whole would drop both: the entry under the pointer would
// lose its highlight for good, as moving within it does not select it
// again, and Wine would lose track of the open submenu.
void updateItem(HMENU menu, UINT pos, MENUITEMINFOW mii) {
  MENUITEMINFOW now{};
  now.cbSize = sizeof now;
  now.fMask = MIIM_FTYPE | MIIM_STATE | MIIM_SUBMENU | MIIM_STRING;
  if (!GetMenuItemInfoW(menu, pos, TRUE, &now)) {
    SetMenuItemInfoW(menu, pos, TRUE, &mii);
    return;
  }
  mii.fMask &= ~MIIM_ID;  // the caller found the entry by its ID
  if ((mii.fMask & MIIM_FTYPE) && now.fType == mii.fType) mii.fMask &= ~MIIM_FTYPE;
  if (mii.fMask & MIIM_STATE) {
    if ((now.fState & MFS_DISABLED) == (mii.fState & MFS_DISABLED)) {
      mii.fMask &= ~MIIM_STATE;
    } else {
      mii.fState = (now.fState & ~MFS_DISABLED) | (mii.fState & MFS_DISABLED);
    }
  }
  if ((mii.fMask & MIIM_SUBMENU) && now.hSubMenu == mii.hSubMenu) mii.fMask &= ~MIIM_SUBMENU;
  if (mii.fMask & MIIM_STRING) {
    std::wstring text(now.cch, L'\0');
    MENUITEMINFOW str{};
    str.cbSize = sizeof str;
    str.fMask = MIIM_STRING;
    str.dwTypeData = text.data();
    str.cch = now.cch + 1;
    if (GetMenuItemInfoW(menu, pos, TRUE, &str) && text == mii.dwTypeData) {
      mii.fMask &= ~MIIM_STRING;
    }
  }
  if (mii.fMask != 0) SetMenuItemInfoW(menu, pos, TRUE, &mii);
}

// The notification icon and its menu, shown from a Systray's state. Lives
// on the thread that runs the message loop; only changed() and
// quitRequested() are called from other threads, and they only post.
class Win32Tray final : public Systray::Listener {
 public:
  explicit Win32Tray(Systray& t) : tray(t) {}
  ~Win32Tray() override;
  Win32Tray(const Win32Tray&) = delete;
  Win32Tray& operator=(const Win32Tray&) = delete;

  Error open();
  void run(const std::function<void()>& ready);

  void changed() override {
    if (!syncPosted.exchange(true)) PostMessageW(window.get(), kSyncMessage, 0, 0);
  }
  void quitRequested() override { PostMessageW(window.get(), kQuitMessage, 0, 0); }

 private:
  struct MenuState {
    UniqueMenu handle;
    std::vector<TrayItem> shown;  // the entries in the menu, in its order
  };

  static LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  LRESULT handle(UINT msg, WPARAM wp, LPARAM lp);

  NOTIFYICONDATAW iconData(UINT flags) const;
  void addIcon();
  void sync();
  void syncIcon();
  void syncMenu(MenuState& menu, TrayItem owner, const std::vector<Systray::Entry>& all);
  void showMenu();
  void menuSelected(HMENU menu, UINT item, UINT flags);
  void hideItemTip();
  MenuState* stateOf(HMENU menu);

  Systray& tray;
  UniqueWindow window;
  UniqueWindow itemTip;
  UINT taskbarCreated = 0;
  std::atomic<bool> syncPosted{false};
  bool iconAdded = false;
  bool menuOpen = false;
  bool quitAsked = false;

  UniqueIcon icon;
  std::uint64_t iconVersion = 0;
  std::wstring tip;
  MenuState top;
  std::map<TrayItem, MenuState> submenus;
  std::wstring itemTipText;
};

Win32Tray::~Win32Tray() {
  tray.attach(nullptr);
  hideItemTip();
  if (iconAdded) {
    NOTIFYICONDATAW nid = iconData(0);
    Shell_NotifyIconW(NIM_DELETE, &nid);
  }
  // The window's last messages come while the members go: they must not
  // reach this object.
  if (window) SetWindowLongPtrW(window.get(), GWLP_USERDATA, 0);
  // Take the submenus out of their parents first, so that each menu is
  // destroyed once, by its own owner.
  if (top.handle) {
    for (int i = GetMenuItemCount(top.handle.get()); i > 0; --i) {
      RemoveMenu(top.handle.get(), static_cast<UINT>(i - 1), MF_BYPOSITION);
    }
  }
}

Error Win32Tray::open() {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = &Win32Tray::windowProc;
  wc.hInstance = instance;
  wc.lpszClassName = identity::kTrayWindowClass;
  if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return wrap("registering the tray window class", lastWin32Error());
  }
  // A hidden top-level window rather than a message-only one: the menu
  // needs an owner that can come to the foreground, or it would not close
  // when the user clicks elsewhere.
  window.reset(CreateWindowExW(0, identity::kTrayWindowClass, L"", WS_OVERLAPPEDWINDOW,
                               CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr,
                               nullptr, instance, this));
  if (!window) return wrap("creating the tray window", lastWin32Error());
  // Explorer broadcasts this when it (re)starts; icons must then be added again.
  taskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");

  INITCOMMONCONTROLSEX icc{sizeof icc, ICC_WIN95_CLASSES};
  InitCommonControlsEx(&icc);
  itemTip.reset(CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr,
                                WS_POPUP | TTS_NOPREFIX | TTS_ALWAYSTIP, CW_USEDEFAULT,
                                CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, window.get(), nullptr,
                                instance, nullptr));
  if (itemTip) {
    TTTOOLINFOW ti{};
    // The size every comctl32 since 4.70 accepts.
    ti.cbSize = TTTOOLINFOW_V2_SIZE;
    ti.uFlags = TTF_TRACK | TTF_ABSOLUTE;
    ti.hwnd = window.get();
    ti.uId = kItemTipId;
    ti.lpszText = const_cast<wchar_t*>(L"");
    SendMessageW(itemTip.get(), TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&ti));
    SendMessageW(itemTip.get(), TTM_SETMAXTIPWIDTH, 0, kItemTipWidth);
  }

  top.handle.reset(CreatePopupMenu());
  if (!top.handle) return wrap("creating the tray menu", lastWin32Error());

  addIcon();
  return {};
}

void Win32Tray::run(const std::function<void()>& ready) {
  tray.attach(this);
  sync();
  if (tray.quitting()) quitRequested();
  if (ready) ready();
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

LRESULT CALLBACK Win32Tray::windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
  }
  auto* self = reinterpret_cast<Win32Tray*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (self && self->window.get() == hwnd) return self->handle(msg, wp, lp);
  return DefWindowProcW(hwnd, msg, wp, lp);
}

LRESULT Win32Tray::handle(UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case kTrayCallback:
      // Legacy notification version: the mouse message is the whole lParam.
      switch (LOWORD(lp)) {
        case WM_LBUTTONUP:
        case WM_RBUTTONUP:
        case WM_CONTEXTMENU:
          showMenu();
          break;
      }
      return 0;
    case kSyncMessage:
      sync();
      return 0;
    case kQuitMessage:
      quitAsked = true;
      // The menu's own loop is on the stack: close it, and leave once it
      // has returned.
      if (menuOpen) {
        EndMenu();
      } else {
        PostQuitMessage(0);
      }
      return 0;
    case WM_CLOSE:
      // How an installer, taskkill without /f or the restart manager ask a
      // program to end: the same as Quit. Left to DefWindowProc, the window
      // would go and the process stay, with agent.exe still in use.
      tray.quit();
      return 0;
    case WM_MENUSELECT:
      menuSelected(reinterpret_cast<HMENU>(lp), LOWORD(wp), HIWORD(wp));
      return 0;
    case WM_EXITMENULOOP:
      hideItemTip();
      return 0;
    default:
      if (msg == taskbarCreated && taskbarCreated != 0) {
        iconAdded = false;
        addIcon();
        return 0;
      }
      return DefWindowProcW(window.get(), msg, wp, lp);
  }
}

NOTIFYICONDATAW Win32Tray::iconData(UINT flags) const {
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = window.get();
  nid.uID = kIconId;
  nid.uFlags = flags;
  nid.uCallbackMessage = kTrayCallback;
  nid.hIcon = icon.get();
  std::wcsncpy(nid.szTip, tip.c_str(), std::size(nid.szTip) - 1);
  return nid;
}

void Win32Tray::addIcon() {
  // Fails while the taskbar is not up yet (early at logon); then the
  // TaskbarCreated broadcast, or the next change, tries again.
  NOTIFYICONDATAW nid = iconData(NIF_MESSAGE | NIF_TIP | (icon ? NIF_ICON : 0));
  iconAdded = Shell_NotifyIconW(NIM_ADD, &nid) != FALSE;
}

void Win32Tray::sync() {
  syncPosted = false;
  if (!iconAdded) addIcon();

  syncIcon();
  std::wstring newTip = toWide(tray.tooltip());
  if (newTip != tip) {
    tip = std::move(newTip);
    NOTIFYICONDATAW nid = iconData(NIF_TIP);
    if (iconAdded) Shell_NotifyIconW(NIM_MODIFY, &nid);
  }

  const std::vector<Systray::Entry> all = tray.entries();
  for (const Systray::Entry& e : all) {
    if (!e.hasSubmenu) continue;
    MenuState& sub = submenus[e.id];
    if (!sub.handle) sub.handle.reset(CreatePopupMenu());
    if (sub.handle) syncMenu(sub, e.id, all);
  }
  syncMenu(top, 0, all);
}

void Win32Tray::syncIcon() {
  const std::uint64_t version = tray.iconVersion();
  if (version == iconVersion) return;
  iconVersion = version;
  const std::string bytes = tray.icon();
  auto images = parseIco(bytes);
  if (!images) return;
  const int px = GetSystemMetrics(SM_CXSMICON);
  const IcoImage* img = pickIcoImage(*images, static_cast<unsigned>(px));
  if (!img) return;
  UniqueIcon made(CreateIconFromResourceEx(
      reinterpret_cast<PBYTE>(const_cast<char*>(img->data.data())),
      static_cast<DWORD>(img->data.size()), TRUE, 0x00030000, px, px, LR_DEFAULTCOLOR));
  if (!made) {
    logf("tray: could not make the icon: {}", lastWin32Error().message());
    return;
  }
  icon = std::move(made);
  NOTIFYICONDATAW nid = iconData(NIF_ICON);
  if (iconAdded) Shell_NotifyIconW(NIM_MODIFY, &nid);
}

void Win32Tray::syncMenu(MenuState& menu, TrayItem owner, const std::vector<Systray::Entry>& all) {
  std::vector<TrayItem> want;
  for (const Systray::Entry& e : all) {
    if (e.parent == owner && e.visible) want.push_back(e.id);
  }
  // Both lists keep the order of creation, so after taking out what is no
  // longer wanted, what stays is in place and the rest goes in between.
  for (std::size_t i = menu.shown.size(); i-- > 0;) {
    if (std::find(want.begin(), want.end(), menu.shown[i]) == want.end()) {
      RemoveMenu(menu.handle.get(), static_cast<UINT>(i), MF_BYPOSITION);
      menu.shown.erase(menu.shown.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  for (std::size_t i = 0; i < want.size(); ++i) {
    const Systray::Entry& e = all[static_cast<std::size_t>(want[i] - 1)];
    std::wstring text = toWide(literalMenuText(e.title));
    MENUITEMINFOW mii{};
    mii.cbSize = sizeof mii;
    mii.fMask = MIIM_ID | MIIM_FTYPE | MIIM_STATE;
    mii.wID = static_cast<UINT>(e.id);
    if (e.separator) {
      mii.fType = MFT_SEPARATOR;
    } else {
      mii.fMask |= MIIM_STRING;
      mii.fType = MFT_STRING;
      mii.dwTypeData = text.data();
      mii.fState = e.enabled ? MFS_ENABLED : MFS_DISABLED;
    }
    if (e.hasSubmenu) {
      auto sub = submenus.find(e.id);
      if (sub != submenus.end() && sub->second.handle) {
        mii.fMask |= MIIM_SUBMENU;
        mii.hSubMenu = sub->second.handle.get();
      }
    }
    const bool present = i < menu.shown.size() && menu.shown[i] == want[i];
    if (present) {
      updateItem(menu.handle.get(), static_cast<UINT>(i), mii);
    } else if (InsertMenuItemW(menu.handle.get(), static_cast<UINT>(i), TRUE, &mii)) {
      menu.shown.insert(menu.shown.begin() + static_cast<std::ptrdiff_t>(i), want[i]);
    } else {
      // Without it the positions that follow would be off; try again at
      // the next change.
      break;
    }
  }
}

void Win32Tray::showMenu() {
  if (menuOpen) return;
  sync();
  POINT pt{};
  GetCursorPos(&pt);
  // Without the foreground the menu would stay open after a click
  // elsewhere; the empty message after it lets the next click through.
  SetForegroundWindow(window.get());
  menuOpen = true;
  const UINT flags = TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_LEFTALIGN | TPM_BOTTOMALIGN;
  const BOOL chosen = TrackPopupMenuEx(top.handle.get(), flags, pt.x, pt.y, window.get(), nullptr);
  menuOpen = false;
  hideItemTip();
  PostMessageW(window.get(), WM_NULL, 0, 0);
  if (chosen > 0) tray.click(static_cast<TrayItem>(chosen));
  if (quitAsked) PostQuitMessage(0);
}

Win32Tray::MenuState* Win32Tray::stateOf(HMENU menu) {
  if (top.handle.get() == menu) return &top;
  for (auto& [id, sub] : submenus) {
    if (sub.handle.get() == menu) return &sub;
  }
  return nullptr;
}

// Menus have no tooltips of their own: a tracking tooltip beside the
// selected entry shows the entry's.
void Win32Tray::menuSelected(HMENU menu, UINT item, UINT flags) {
  MenuState* state = menu ? stateOf(menu) : nullptr;
  if (!state || flags == 0xFFFF) {
    hideItemTip();
    return;
  }
  std::size_t pos = 0;
  if (flags & MF_POPUP) {
    pos = item;  // an entry that opens a submenu is named by its position
  } else {
    auto it = std::find(state->shown.begin(), state->shown.end(), static_cast<TrayItem>(item));
    if (it == state->shown.end()) {
      hideItemTip();
      return;
    }
    pos = static_cast<std::size_t>(it - state->shown.begin());
  }
  if (pos >= state->shown.size()) {
    hideItemTip();
    return;
  }
  std::optional<Systray::Entry> e = tray.find(state->shown[pos]);
  RECT entryRect{}, last{};
  const UINT lastPos = static_cast<UINT>(state->shown.size() - 1);
  if (!itemTip || !e || e->tooltip.empty() ||
      !GetMenuItemRect(nullptr, menu, static_cast<UINT>(pos), &entryRect) ||
      !GetMenuItemRect(nullptr, menu, lastPos, &last)) {
    hideItemTip();
    return;
  }
  itemTipText = toWide(e->tooltip);
  TTTOOLINFOW ti{};
  ti.cbSize = TTTOOLINFOW_V2_SIZE;
  ti.hwnd = window.get();
  ti.uId = kItemTipId;
  ti.lpszText = itemTipText.data();
  SendMessageW(itemTip.get(), TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&ti));
  // Below the menu that holds the entry, like a status line: beside it a
  // submenu would open over the tip, and over it the tip would hide entries.
  SendMessageW(itemTip.get(), TTM_TRACKPOSITION, 0, MAKELPARAM(entryRect.left, last.bottom + 6));
  SendMessageW(itemTip.get(), TTM_TRACKACTIVATE, TRUE, reinterpret_cast<LPARAM>(&ti));
}

void Win32Tray::hideItemTip() {
  if (!itemTip) return;
  TTTOOLINFOW ti{};
  ti.cbSize = TTTOOLINFOW_V2_SIZE;
  ti.hwnd = window.get();
  ti.uId = kItemTipId;
  SendMessageW(itemTip.get(), TTM_TRACKACTIVATE, FALSE, reinterpret_cast<LPARAM>(&ti));
}

}  // namespace

Error systraySupported() { return {}; }

Error runSystray(Systray& tray, const std::function<void()>& ready) {
  Win32Tray ui(tray);
  if (Error e = ui.open()) return e;
  ui.run(ready);
  return {};
}

}  // namespace tw
