#include "agent/tray/ico.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

namespace tw {

namespace {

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

}  // namespace tw
