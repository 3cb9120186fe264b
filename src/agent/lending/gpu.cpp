/*
 * Picks the one GPU to lend out of a list of candidates and reports its name and its memory in
 * whole MiB. There are two separate ways in: one filters a list of DXGI adapters handed to it, the
 * other reads the kernel's DRM folders itself. On the DRM path each cardN folder becomes a
 * DrmCard, a ranking picks the winner, and only the winner is then looked up in a PCI id database.
 * Nothing is kept between calls, and finding no GPU comes back as an error value that gives the
 * reason.
 */
#include "agent/lending/gpu.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <optional>
#include <system_error>

#include "base/fs.hpp"
#include "base/text.hpp"

namespace tw {

namespace {

constexpr std::int64_t kMiB = 1024 * 1024;

// Rounds down, so less than 1 MiB becomes 0. The quotient of a 64-bit count always fits the signed
// result.
std::int64_t toMiB(std::uint64_t bytes) { return static_cast<std::int64_t>(bytes / kMiB); }

bool isMicrosoftAdapter(const AdapterDesc& a) {
  return a.VendorId == kVendorMicrosoft || a.Name == "Microsoft Basic Render Driver";
}

// The empty result also serves as a filter: detectDrmGpu drops a card whose vendor has no name
// here, so cardName always has a vendor to print.
std::string_view vendorName(std::uint32_t vendor) {
  switch (vendor) {
    case kVendorNvidia:
      return "NVIDIA";
    case kVendorAmd:
      return "AMD";
    case kVendorIntel:
      return "Intel";
    default:
      return {};
  }
}

// A hexadecimal number as sysfs writes one ("0x10de\n"); nullopt for
// anything else.
std::optional<std::uint64_t> parseHex(std::string_view text) {
  text = trimSpace(text);
  // from_chars takes no "0x" prefix even in base 16: it would read the 0 and stop at the x.
  if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 16);
  // The number must fill the whole text, so "10de junk" is refused rather than read as 0x10de; a
  // value beyond 64 bits is refused too.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> parseDecimal(std::string_view text) {
  text = trimSpace(text);
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

// "card0", "card12": a card's own node, not one of its connectors
// ("card0-HDMI-A-1") nor a render node ("renderD128"). The number, for the
// order of equals.
std::optional<unsigned> cardNumber(std::string_view name) {
  if (!name.starts_with("card")) return std::nullopt;
  name.remove_prefix(4);
  unsigned n = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), n);
  if (ec != std::errc() || end != name.data() + name.size() || name.empty()) return std::nullopt;
  return n;
}

struct DrmCard {
  unsigned number = 0;
  std::uint32_t vendor = 0;
  std::uint32_t device = 0;
  std::optional<std::uint64_t> vramBytes;  // amdgpu's count; others tell none
};

// Which of two cards to lend: memory first; a card of unknown memory goes
// before one known to have none (an Intel GPU that shares the system's).
bool betterCard(const DrmCard& a, const DrmCard& b) {
  // Pairs compare by hasOwn first, then by bytes. An AMD card with 8 GiB gives (true, 8 GiB), an
  // NVIDIA card of unknown memory (true, 0), an Intel one without a count (false, 0), and they are
  // preferred in that order.
  auto rank = [](const DrmCard& c) {
    const std::uint64_t vram = c.vramBytes.value_or(0);
    const bool hasOwn = vram > 0 || (!c.vramBytes && c.vendor != kVendorIntel);
    return std::pair(hasOwn, vram);
  };
  auto ra = rank(a), rb = rank(b);
  if (ra != rb) return ra > rb;
  // The lower card number settles ties, so the choice doesn't depend on the order in which the
  // folder is listed.
  return a.number < b.number;
}

std::string cardName(const DrmCard& card, const std::vector<std::string>& pciIdsPaths) {
  const std::string vendor(vendorName(card.vendor));
  for (const auto& path : pciIdsPaths) {
    auto db = readFile(path);
    if (!db) continue;
    std::string name = pciDeviceName(*db, card.vendor, card.device);
    // The first database that can be read decides: if it lacks the device, later paths are not
    // tried and the name falls back to the ids.
    if (name.empty()) break;
    if (name.starts_with(vendor + " ")) return name;
    return vendor + " " + name;
  }
  return fmt::format("{} GPU {:04x}:{:04x}", vendor, card.vendor, card.device);
}

}  // namespace

Result<GpuInfo> chooseAdapter(const std::vector<AdapterDesc>& adapters) {
  const AdapterDesc* best = nullptr;
  std::vector<std::string> skipped;
  for (const auto& a : adapters) {
    if ((a.Flags & kAdapterFlagSoftware) != 0 || isMicrosoftAdapter(a)) {
      skipped.push_back(a.Name);
      continue;
    }
    // The test for no best yet lets an adapter with 0 dedicated bytes win when it is the only
    // hardware one.
    if (!best || a.DedicatedBytes > best->DedicatedBytes) best = &a;
  }
  if (best) return GpuInfo{.Name = best->Name, .VramMb = toMiB(best->DedicatedBytes)};
  if (skipped.empty()) return Unexpected(Error("no GPU found: DXGI lists no adapter"));
  return Unexpected(
      Error("no GPU found: DXGI lists no hardware adapter, only " + join(skipped, ", ")));
}

std::string pciDeviceName(std::string_view db, std::uint32_t vendor, std::uint32_t device) {
  // Vendor lines start at the margin ("10de  NVIDIA Corporation"), their
  // devices follow one tab in ("\t2684  AD102 [GeForce RTX 4090]"), and
  // subsystems two tabs in. The classes' section ("C 03  ...") ends the
  // vendors.
  const std::string vendorKey = fmt::format("{:04x}  ", vendor);
  // The key holds a single tab, so a subsystem line, with its second tab where the first digit
  // should be, cannot match.
  const std::string deviceKey = fmt::format("\t{:04x}  ", device);
  bool inVendor = false;
  while (!db.empty()) {
    std::size_t eol = db.find('\n');
    std::string_view line = db.substr(0, eol);
    db.remove_prefix(eol == std::string_view::npos ? db.size() : eol + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() != '\t') {
      // The next line at the margin after the vendor's own ends its block, so the device is not
      // listed and the search stops.
      if (inVendor || line.starts_with("C ")) return {};
      inVendor = line.size() > vendorKey.size() && equalFoldAscii(line.substr(0, 6), vendorKey);
      continue;
    }
    if (!inVendor || !equalFoldAscii(line.substr(0, deviceKey.size()), deviceKey)) continue;
    std::string_view name = trimSpace(line.substr(deviceKey.size()));
    std::size_t open = name.rfind('[');
    std::size_t close = name.rfind(']');
    // The bracket must close the entry and hold something. In "AD102 [GeForce RTX 4090]" open is 6
    // and close 23, the last index, so 16 characters are taken from index 7.
    if (open != std::string_view::npos && close == name.size() - 1 && close > open + 1) {
      return std::string(trimSpace(name.substr(open + 1, close - open - 1)));
    }
    return std::string(name);
  }
  return {};
}

Result<GpuInfo> detectDrmGpu(const DrmPaths& paths) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(
      fs::path(std::u8string(paths.sysfsClassDrm.begin(), paths.sysfsClassDrm.end())), ec);
  if (ec) {
    return Unexpected(
        Error(fmt::format("no GPU found: cannot read {}: {}", paths.sysfsClassDrm, ec.message())));
  }
  std::vector<DrmCard> cards;
  // A failed increment leaves the end iterator, so a listing that breaks off midway still yields
  // the cards gathered so far.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::u8string leaf = it->path().filename().u8string();
    const std::string name(leaf.begin(), leaf.end());
    auto number = cardNumber(name);
    if (!number) continue;
    const std::string device = joinPath(joinPath(paths.sysfsClassDrm, name), "device");
    auto vendorText = readFile(joinPath(device, "vendor"));
    auto deviceText = readFile(joinPath(device, "device"));
    // A card without PCI ids is a firmware framebuffer (simpledrm) or a
    // display engine of a board, not a GPU.
    if (!vendorText || !deviceText) continue;
    auto vendorId = parseHex(*vendorText);
    auto deviceId = parseHex(*deviceText);
    if (!vendorId || !deviceId || vendorName(static_cast<std::uint32_t>(*vendorId)).empty()) {
      continue;
    }
    DrmCard card{.number = *number,
                 .vendor = static_cast<std::uint32_t>(*vendorId),
                 .device = static_cast<std::uint32_t>(*deviceId)};
    // A missing or malformed count leaves vramBytes unset, which betterCard ranks differently from
    // a count of 0.
    if (auto vram = readFile(joinPath(device, "mem_info_vram_total"))) {
      card.vramBytes = parseDecimal(*vram);
    }
    cards.push_back(card);
  }
  if (cards.empty()) {
    return Unexpected(Error(fmt::format(
        "no GPU found: {} lists no NVIDIA, AMD or Intel display device", paths.sysfsClassDrm)));
  }
  // betterCard stands in for "less than", so the minimum is the best card; the check above ensures
  // there is one.
  const DrmCard& best = *std::min_element(cards.begin(), cards.end(), betterCard);
  return GpuInfo{.Name = cardName(best, paths.pciIds), .VramMb = toMiB(best.vramBytes.value_or(0))};
}

}  // namespace tw
