#include "agent/tray/ico.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/ico_file.hpp"

namespace tw {
namespace {

using testing::kIcoBmp;
using testing::kIcoPng;
using testing::makeIco;

TEST(ParseIco, ReadsTheDirectory) {
  const std::string ico = makeIco({{16, kIcoPng}, {32, kIcoBmp}, {256, kIcoPng}});
  auto images = parseIco(ico);
  ASSERT_TRUE(images) << images.error().message();
  ASSERT_EQ(images->size(), 3u);
  EXPECT_EQ((*images)[0].width, 16u);
  EXPECT_TRUE((*images)[0].png);
  EXPECT_EQ((*images)[0].data, kIcoPng);
  EXPECT_FALSE((*images)[1].png);
  EXPECT_EQ((*images)[1].bitCount, 32u);
  EXPECT_EQ((*images)[2].width, 256u);
  EXPECT_EQ((*images)[2].height, 256u);
}

TEST(ParseIco, RefusesWhatIsNoIcon) {
  std::string good = makeIco({{16, kIcoPng}});
  std::string outside = good;
  outside[6 + 12] = 100;  // the offset now points past the end
  std::string cursor = good;
  cursor[2] = 2;
  std::string notAnImage = makeIco({{16, "GIF89a and more bytes than a header"}});
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "icon: not an ICO file"},
      {"plain text, not an icon", "icon: not an ICO file"},
      {cursor, "icon: not an ICO file"},
      {std::string("\0\0\1\0\0\0", 6), "icon: no images"},
      {good.substr(0, 12), "icon: directory cut short"},
      {outside, "icon: image 1 lies outside the file"},
      {good.substr(0, good.size() - 1), "icon: image 1 lies outside the file"},
      {notAnImage, "icon: image 1 is neither PNG nor a bitmap"},
  };
  for (const auto& [bytes, want] : cases) {
    auto got = parseIco(bytes);
    ASSERT_FALSE(got) << want;
    EXPECT_EQ(got.error().message(), want);
  }
}

TEST(PickIcoImage, ExactElseNextLargerElseLargest) {
  auto images = parseIco(makeIco({{32, kIcoPng}, {16, kIcoPng}, {256, kIcoPng}})).value();
  EXPECT_EQ(pickIcoImage(images, 16)->width, 16u);
  EXPECT_EQ(pickIcoImage(images, 20)->width, 32u);
  EXPECT_EQ(pickIcoImage(images, 48)->width, 256u);
  EXPECT_EQ(pickIcoImage(images, 300)->width, 256u);
  EXPECT_EQ(pickIcoImage({}, 16), nullptr);
}

}  // namespace
}  // namespace tw
