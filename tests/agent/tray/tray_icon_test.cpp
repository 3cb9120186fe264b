/*
 * Checks the committed icon file: parseIco splits it into images, and each PNG's own header must
 * agree with what the icon's directory says.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "agent/tray/ico.hpp"
#include "base/env.hpp"
#include "base/fs.hpp"

namespace tw {
namespace {

// The artwork as committed (made by scripts/make-icon.sh).
std::string artwork() {
  const std::string data = getEnv("TW_TEST_DATA").value_or("tests/data");
  auto bytes = readFile(data + "/../../src/agent/tray/res/agent.ico");
  EXPECT_TRUE(bytes) << bytes.error().message();
  return bytes.value_or("");
}

// Reads four bytes, highest first: 00 00 01 00 gives 256. The caller makes sure at + 4 is within
// b; the cast keeps bytes from 0x80 up from turning negative.
std::uint32_t be32(std::string_view b, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}

TEST(TrayIcon, SevenPngImagesOfThirtyTwoBitsInTheSizesWindowsAsksFor) {
  const std::string ico = artwork();
  auto images = parseIco(ico);
  ASSERT_TRUE(images) << images.error().message();
  std::vector<unsigned> sizes;
  for (const IcoImage& img : *images) {
    sizes.push_back(img.width);
    EXPECT_EQ(img.height, img.width);
    EXPECT_EQ(img.bitCount, 32u);
    ASSERT_TRUE(img.png) << img.width;
    // The PNG's own header: the same size, 8 bits per channel, RGBA.
    ASSERT_GE(img.data.size(), 33u);
    // A PNG starts with 8 signature bytes and a 4-byte length, so the chunk type is at 12, then
    // width, height, depth and colour type.
    EXPECT_EQ(img.data.substr(12, 4), "IHDR");
    EXPECT_EQ(be32(img.data, 16), img.width);
    EXPECT_EQ(be32(img.data, 20), img.height);
    EXPECT_EQ(static_cast<int>(img.data[24]), 8);
    EXPECT_EQ(static_cast<int>(img.data[25]), 6);
  }
  EXPECT_EQ(sizes, (std::vector<unsigned>{16, 24, 32, 48, 64, 128, 256}));
}

}  // namespace
}  // namespace tw
