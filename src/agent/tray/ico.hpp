#pragma once

#include <string_view>
#include <vector>

#include "base/error.hpp"

// ICO files, the form of the tray's icon: the images they hold and the one
// to show at a given size.
namespace tw {

// One image of an ICO file.
struct IcoImage {
  unsigned width = 0;  // pixels; 256 when the directory says 0
  unsigned height = 0;
  unsigned bitCount = 0;
  bool png = false;  // PNG-compressed, else a BMP without its file header
  std::string_view data;
};

// The images of an ICO file, checked against its size; data points into
// bytes.
Result<std::vector<IcoImage>> parseIco(std::string_view bytes);

// The image to show in a square of px pixels: that size, else the smallest
// larger one, else the largest.
const IcoImage* pickIcoImage(const std::vector<IcoImage>& images, unsigned px);

}  // namespace tw
