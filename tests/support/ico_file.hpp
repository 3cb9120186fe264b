#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tw::testing {

// An ICO file with the given images, each (width in the directory, data).
inline std::string makeIco(const std::vector<std::pair<unsigned, std::string>>& images) {
  std::string out;
  auto put16 = [&](std::uint32_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8 & 0xFF);
  };
  auto put32 = [&](std::uint32_t v) {
    put16(v & 0xFFFF);
    put16(v >> 16);
  };
  put16(0);
  put16(1);
  put16(static_cast<std::uint32_t>(images.size()));
  std::uint32_t offset = static_cast<std::uint32_t>(6 + 16 * images.size());
  for (const auto& [width, data] : images) {
    out += static_cast<char>(width == 256 ? 0 : width);
    out += static_cast<char>(width == 256 ? 0 : width);
    out += '\0';
    out += '\0';
    put16(1);
    put16(32);
    put32(static_cast<std::uint32_t>(data.size()));
    put32(offset);
    offset += static_cast<std::uint32_t>(data.size());
  }
  for (const auto& image : images) out += image.second;
  return out;
}

// The start of a PNG image and of a bitmap as an ICO file holds them: enough
// for the directory's checks, not for drawing.
inline const std::string kIcoPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest of a png";
inline const std::string kIcoBmp = std::string("\x28\0\0\0", 4) + std::string(36, '\0');

}  // namespace tw::testing
