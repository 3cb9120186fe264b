/*
 * Holds the tray's state behind one mutex and tells an attached listener when it has changed. A
 * change is made under mu, which is released before the listener is called under listenerMu; the
 * listener then reads the new state through the snapshot getters. Clicks take the opposite way:
 * click passes an entry to the hub, which wakes one thread blocked in waitClick. Entries are never
 * removed, so an id is always its index in items plus one. quit marks the state first, then ends
 * the waits and tells the listener.
 */
#include "agent/tray/systray.hpp"

#include <algorithm>

#include "agent/tray/ico.hpp"
#include "base/utf.hpp"

namespace tw {

namespace {

// Code points from U+10000 up take a surrogate pair in UTF-16.
std::size_t utf16Units(char32_t r) { return r >= 0x10000 ? 2 : 1; }

}  // namespace

// Measures the whole text first, so that only a text that is too long gets cut. With maxUnits 5,
// "abc defg" has 8 units: the cut keeps 4, "abc ", the blank goes, and the result is "abc" plus
// the ellipsis.
std::string fitTooltip(std::string_view text, std::size_t maxUnits) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size();) {
    DecodedRune d = decodeRune(text, i);
    units += utf16Units(d.rune);
    i += d.length;
  }
  if (units <= maxUnits) return std::string(text);
  // Without this, maxUnits - 1 below would wrap around to a huge limit.
  if (maxUnits == 0) return {};

  // Room for the ellipsis, which is one unit.
  std::size_t end = 0;
  units = 0;
  while (end < text.size()) {
    DecodedRune d = decodeRune(text, end);
    if (units + utf16Units(d.rune) > maxUnits - 1) break;
    units += utf16Units(d.rune);
    end += d.length;
  }
  std::string out(text.substr(0, end));
  while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
  out += "\xe2\x80\xa6";
  return out;
}

std::string literalMenuText(std::string_view title) {
  std::string out;
  out.reserve(title.size());
  for (char c : title) {
    if (c == '&') {
      out += "&&";
    } else if (c == '\t') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// The Waiter lives on this thread's stack, so it must leave the list before the function returns,
// while mu is still held.
std::optional<TrayItem> ClickHub::wait(const Context& ctx, std::span<const TrayItem> items) {
  Waiter w{items, {}};
  // Declared before the lock so that it is destroyed after the lock is
  // released: its function takes mu.
  auto wake = onDone(ctx, [this] {
    // Taking mu keeps the wakeup from falling between the waiter's check of its condition and its
    // going to sleep, where it would be lost.
    std::lock_guard lock(mu);
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  if (closed) return std::nullopt;
  waiters.push_back(&w);
  cv.wait(lock, [&] { return w.got.has_value() || closed || ctx.done(); });
  waiters.remove(&w);
  // A click handed over before this thread woke is still returned, even if the hub closed or ctx
  // ended meanwhile.
  return w.got;
}

bool ClickHub::deliver(TrayItem item) {
  std::lock_guard lock(mu);
  for (Waiter* w : waiters) {
    // This one has its click but has not woken yet; a second click would overwrite the first.
    if (w->got) continue;
    if (std::find(w->items.begin(), w->items.end(), item) != w->items.end()) {
      w->got = item;
      // All waiters share cv, so notify_one could wake the wrong one.
      cv.notify_all();
      return true;
    }
  }
  return false;
}

void ClickHub::close() {
  std::lock_guard lock(mu);
  closed = true;
  cv.notify_all();
}

Error Systray::setIcon(std::string_view bytes) {
  // Parsed only as a check; the bytes are stored as they came.
  auto images = parseIco(bytes);
  if (!images) return images.error();
  {
    std::lock_guard lock(mu);
    ico.assign(bytes);
    ++icoVersion;
  }
  notifyChanged();
  return {};
}

void Systray::setTooltip(std::string_view text) {
  std::string fitted = fitTooltip(text);
  {
    std::lock_guard lock(mu);
    // Compares the fitted texts, so a difference beyond the cut notifies nobody.
    if (tip == fitted) return;
    tip = std::move(fitted);
  }
  notifyChanged();
}

TrayItem Systray::addItem(std::string_view title, std::string_view tooltip) {
  TrayItem id;
  {
    std::lock_guard lock(mu);
    id = static_cast<TrayItem>(items.size()) + 1;
    items.push_back(Entry{.id = id, .title = std::string(title), .tooltip = std::string(tooltip)});
  }
  notifyChanged();
  return id;
}

TrayItem Systray::addSubItem(TrayItem parent, std::string_view title, std::string_view tooltip) {
  TrayItem id;
  {
    std::lock_guard lock(mu);
    // One level of submenu, under an entry of the top-level menu.
    if (parent < 1 || parent > static_cast<TrayItem>(items.size())) return 0;
    Entry& p = items[static_cast<std::size_t>(parent - 1)];
    if (p.parent != 0 || p.separator) return 0;
    // p must not be used after the push_back below, which may move the entries.
    p.hasSubmenu = true;
    id = static_cast<TrayItem>(items.size()) + 1;
    items.push_back(Entry{
        .id = id, .parent = parent, .title = std::string(title), .tooltip = std::string(tooltip)});
  }
  notifyChanged();
  return id;
}

void Systray::addSeparator() {
  {
    std::lock_guard lock(mu);
    // A separator uses up an id too, which keeps ids and indexes in step.
    items.push_back(Entry{.id = static_cast<TrayItem>(items.size()) + 1, .separator = true});
  }
  notifyChanged();
}

// fn runs under mu and returns whether it changed the entry; only then is the listener told.
// Unknown ids are ignored, among them the 0 of a failed addSubItem.
template <class Fn>
void Systray::update(TrayItem item, Fn&& fn) {
  {
    std::lock_guard lock(mu);
    if (item < 1 || item > static_cast<TrayItem>(items.size())) return;
    if (!fn(items[static_cast<std::size_t>(item - 1)])) return;
  }
  notifyChanged();
}

void Systray::setTitle(TrayItem item, std::string_view title) {
  update(item, [&](Entry& e) { return e.title != title ? (e.title = title, true) : false; });
}

void Systray::setItemTooltip(TrayItem item, std::string_view tooltip) {
  update(item,
         [&](Entry& e) { return e.tooltip != tooltip ? (e.tooltip = tooltip, true) : false; });
}

void Systray::show(TrayItem item) {
  update(item, [](Entry& e) { return !e.visible ? (e.visible = true) : false; });
}

void Systray::hide(TrayItem item) {
  update(item, [](Entry& e) { return e.visible ? (e.visible = false, true) : false; });
}

void Systray::enable(TrayItem item) {
  update(item, [](Entry& e) { return !e.enabled ? (e.enabled = true) : false; });
}

void Systray::disable(TrayItem item) {
  update(item, [](Entry& e) { return e.enabled ? (e.enabled = false, true) : false; });
}

std::optional<TrayItem> Systray::waitClick(const Context& ctx, std::span<const TrayItem> wanted) {
  return clicks.wait(ctx, wanted);
}

void Systray::quit() {
  {
    std::lock_guard lock(mu);
    if (quitAsked) return;
    // Set before the waits end, so a receiver that wakes with nothing already sees quitting()
    // return true.
    quitAsked = true;
  }
  clicks.close();
  std::lock_guard lock(listenerMu);
  if (observer) observer->quitRequested();
}

bool Systray::quitting() const {
  std::lock_guard lock(mu);
  return quitAsked;
}

bool Systray::click(TrayItem item) { return clicks.deliver(item); }

std::string Systray::tooltip() const {
  std::lock_guard lock(mu);
  return tip;
}

std::string Systray::icon() const {
  std::lock_guard lock(mu);
  return ico;
}

std::uint64_t Systray::iconVersion() const {
  std::lock_guard lock(mu);
  return icoVersion;
}

std::vector<Systray::Entry> Systray::entries() const {
  std::lock_guard lock(mu);
  return items;
}

std::optional<Systray::Entry> Systray::find(TrayItem item) const {
  std::lock_guard lock(mu);
  if (item < 1 || item > static_cast<TrayItem>(items.size())) return std::nullopt;
  return items[static_cast<std::size_t>(item - 1)];
}

void Systray::attach(Listener* l) {
  // Listener calls hold this mutex too, so attach waits for a running one. A listener must
  // therefore not call attach, or change the tray, from inside its callbacks.
  std::lock_guard lock(listenerMu);
  observer = l;
}

void Systray::notifyChanged() {
  std::lock_guard lock(listenerMu);
  if (observer) observer->changed();
}

}  // namespace tw
