#include "agent/tray/systray.hpp"

#include <algorithm>

#include "base/utf.hpp"

namespace tw {

namespace {

std::size_t utf16Units(char32_t r) { return r >= 0x10000 ? 2 : 1; }

std::uint32_t le16(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8;
}

std::uint32_t le32(std::string_view b, std::size_t at) {
  return le16(b, at) | le16(b, at + 2) << 16;
}

constexpr std::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);
constexpr std::uint32_t kBitmapInfoHeaderSize = 40;

}  // namespace

std::string fitTooltip(std::string_view text, std::size_t maxUnits) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size();) {
    DecodedRune d = decodeRune(text, i);
    units += utf16Units(d.rune);
    i += d.length;
  }
  if (units <= maxUnits) return std::string(text);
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

Result<std::vector<IcoImage>> parseIco(std::string_view bytes) {
  if (bytes.size() < 6 || le16(bytes, 0) != 0 || le16(bytes, 2) != 1) {
    return Unexpected(Error("icon: not an ICO file"));
  }
  const std::size_t count = le16(bytes, 4);
  if (count == 0) return Unexpected(Error("icon: no images"));
  if (bytes.size() < 6 + count * 16) return Unexpected(Error("icon: directory cut short"));
  std::vector<IcoImage> out;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = 6 + i * 16;
    IcoImage img;
    img.width = static_cast<unsigned char>(bytes[at]);
    img.height = static_cast<unsigned char>(bytes[at + 1]);
    if (img.width == 0) img.width = 256;
    if (img.height == 0) img.height = 256;
    img.bitCount = le16(bytes, at + 6);
    const std::uint64_t size = le32(bytes, at + 8);
    const std::uint64_t offset = le32(bytes, at + 12);
    if (size == 0 || offset < 6 + count * 16 || offset + size > bytes.size()) {
      return Unexpected(Error("icon: image " + std::to_string(i + 1) + " lies outside the file"));
    }
    img.data = bytes.substr(offset, size);
    if (img.data.starts_with(kPngSignature)) {
      img.png = true;
    } else if (img.data.size() < kBitmapInfoHeaderSize ||
               le32(img.data, 0) != kBitmapInfoHeaderSize) {
      return Unexpected(
          Error("icon: image " + std::to_string(i + 1) + " is neither PNG nor a bitmap"));
    }
    out.push_back(img);
  }
  return out;
}

const IcoImage* pickIcoImage(const std::vector<IcoImage>& images, unsigned px) {
  const IcoImage* best = nullptr;
  auto better = [px](const IcoImage& a, const IcoImage& b) {
    // Exact first, then the smallest that is larger, then the largest.
    auto rank = [px](const IcoImage& i) { return i.width == px ? 0 : i.width > px ? 1 : 2; };
    if (rank(a) != rank(b)) return rank(a) < rank(b);
    if (a.width != b.width) return rank(a) == 2 ? a.width > b.width : a.width < b.width;
    return a.bitCount > b.bitCount;
  };
  for (const IcoImage& img : images) {
    if (!best || better(img, *best)) best = &img;
  }
  return best;
}

std::optional<TrayItem> ClickHub::wait(const Context& ctx, std::span<const TrayItem> items) {
  Waiter w{items, {}};
  // Declared before the lock so that it is destroyed after the lock is
  // released: its function takes mu.
  auto wake = onDone(ctx, [this] {
    std::lock_guard lock(mu);
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  if (closed) return std::nullopt;
  waiters.push_back(&w);
  cv.wait(lock, [&] { return w.got.has_value() || closed || ctx.done(); });
  waiters.remove(&w);
  return w.got;
}

bool ClickHub::deliver(TrayItem item) {
  std::lock_guard lock(mu);
  for (Waiter* w : waiters) {
    if (w->got) continue;
    if (std::find(w->items.begin(), w->items.end(), item) != w->items.end()) {
      w->got = item;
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
    items.push_back(Entry{.id = static_cast<TrayItem>(items.size()) + 1, .separator = true});
  }
  notifyChanged();
}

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
  std::lock_guard lock(listenerMu);
  observer = l;
}

void Systray::notifyChanged() {
  std::lock_guard lock(listenerMu);
  if (observer) observer->changed();
}

}  // namespace tw
