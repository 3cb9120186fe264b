#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

// The notification-area icon with its tooltip and its menu (one level of
// submenu), as the tray helper sees it. The state lives here, free of any
// platform; runSystray shows it with the platform's notification area and
// reports the user's choices back.
namespace tw {

// An entry of the menu. Ids start at 1 and follow the order of creation.
using TrayItem = int;

// The most a notification-area tooltip holds: 128 UTF-16 units with the
// terminating zero.
inline constexpr std::size_t kTooltipUnits = 127;

// text as it fits into maxUnits UTF-16 units: unchanged when it fits, else
// cut at a character boundary, without the blanks before the cut, and ended
// with an ellipsis (U+2026, one unit).
std::string fitTooltip(std::string_view text, std::size_t maxUnits = kTooltipUnits);

// A menu title as Win32 menus show it literally: "&" would underline the
// next letter and a tab would start the accelerator column.
std::string literalMenuText(std::string_view title);

// Receivers waiting for clicks. A click goes to a receiver waiting for that
// entry at that moment; with none waiting it is dropped.
class ClickHub {
 public:
  // Waits for a click on one of items: the entry clicked, or nothing once
  // ctx has ended or the hub is closed.
  std::optional<TrayItem> wait(const Context& ctx, std::span<const TrayItem> items);
  // Hands a click on item to a waiting receiver; false when it was dropped.
  bool deliver(TrayItem item);
  // Ends every wait, now and later.
  void close();

 private:
  struct Waiter {
    std::span<const TrayItem> items;
    std::optional<TrayItem> got;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::list<Waiter*> waiters;
  bool closed = false;
};

// The tray's state: icon, tooltip, entries. Every operation is safe from
// any thread; a shown menu follows the changes.
class Systray {
 public:
  struct Entry {
    TrayItem id = 0;
    TrayItem parent = 0;  // 0 for the top-level menu
    bool separator = false;
    bool hasSubmenu = false;
    bool visible = true;
    bool enabled = true;
    std::string title;
    std::string tooltip;
  };

  // What the platform's side is told. Its calls come after the change,
  // outside the state's lock, and must not block.
  class Listener {
   public:
    virtual ~Listener() = default;
    virtual void changed() = 0;
    virtual void quitRequested() = 0;
  };

  Systray() = default;
  Systray(const Systray&) = delete;
  Systray& operator=(const Systray&) = delete;

  // Sets the icon from the bytes of an ICO file; fails, changing nothing,
  // when they are not one.
  Error setIcon(std::string_view ico);
  // Sets the icon's tooltip, shortened to what the notification area holds.
  void setTooltip(std::string_view text);

  TrayItem addItem(std::string_view title, std::string_view tooltip);
  TrayItem addSubItem(TrayItem parent, std::string_view title, std::string_view tooltip);
  void addSeparator();

  void setTitle(TrayItem item, std::string_view title);
  void setItemTooltip(TrayItem item, std::string_view tooltip);
  void show(TrayItem item);
  void hide(TrayItem item);
  void enable(TrayItem item);
  void disable(TrayItem item);

  // Waits for a click on one of items (see ClickHub).
  std::optional<TrayItem> waitClick(const Context& ctx, std::span<const TrayItem> items);
  std::optional<TrayItem> waitClick(const Context& ctx, std::initializer_list<TrayItem> items) {
    return waitClick(ctx, std::span<const TrayItem>(items.begin(), items.size()));
  }

  // Asks the notification area to go away. The first call counts; it also
  // ends every wait for a click.
  void quit();
  bool quitting() const;

  // For the platform's side: the user chose item; false when nobody took it.
  bool click(TrayItem item);

  // Snapshots for the platform's side (and for tests).
  std::string tooltip() const;
  std::string icon() const;
  // Changes with every setIcon.
  std::uint64_t iconVersion() const;
  std::vector<Entry> entries() const;
  std::optional<Entry> find(TrayItem item) const;

  // nullptr detaches; returns after any call to the previous listener.
  void attach(Listener* l);

 private:
  template <class Fn>
  void update(TrayItem item, Fn&& fn);
  void notifyChanged();

  mutable std::mutex mu;
  std::string tip;
  std::string ico;
  std::uint64_t icoVersion = 0;
  std::vector<Entry> items;
  bool quitAsked = false;
  ClickHub clicks;

  std::mutex listenerMu;
  Listener* observer = nullptr;
};

// Shows tray in the notification area and runs its message loop on the
// calling thread until tray.quit() is called (from any thread). ready runs
// on this thread once the icon exists and must not block: it starts the
// tasks that fill the menu. Fails at once where there is no notification
// area.
Error runSystray(Systray& tray, const std::function<void()>& ready);

// Whether runSystray can work here: no error on Windows, "not supported on
// this platform" elsewhere.
Error systraySupported();

}  // namespace tw
