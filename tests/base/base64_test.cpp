#include "base/base64.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tw {
namespace {

// RFC 4648 section 10.
TEST(Base64, EncodesAndDecodesTheRfcVectors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\xbf", 3), "+/+/"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(base64Encode(bytes), text);
    auto back = base64Decode(text);
    ASSERT_TRUE(back) << text << ": " << back.error().message();
    EXPECT_EQ(*back, bytes);
  }
}

TEST(Base64, RoundTripsEveryByteAtEveryLength) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  for (std::size_t n = 0; n <= all.size(); n += 37) {
    std::string bytes = all.substr(all.size() - n);
    auto back = base64Decode(base64Encode(bytes));
    ASSERT_TRUE(back) << n;
    EXPECT_EQ(*back, bytes) << n;
  }
}

TEST(Base64, RefusesAnythingButCanonicalText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Zg", "base64: length 2 is not a multiple of 4"},
      {"Zg=", "base64: length 3 is not a multiple of 4"},
      {"Zm9vY", "base64: length 5 is not a multiple of 4"},
      {"Zm9v\nYmFy", "base64: length 9 is not a multiple of 4"},
      {"Zm 9", "base64: illegal character at input byte 2"},
      {"Zm9-", "base64: illegal character at input byte 3"},  // URL alphabet
      {"Zm9_", "base64: illegal character at input byte 3"},
      {"Zm9\xc3", "base64: illegal character at input byte 3"},
      {"=Zg=", "base64: misplaced padding at input byte 0"},
      {"Z===", "base64: misplaced padding at input byte 1"},
      {"Zg==Zg==", "base64: misplaced padding at input byte 2"},
      {"Zh==", "base64: nonzero padding bits at input byte 1"},
      {"Zm9=", "base64: nonzero padding bits at input byte 2"},
  };
  for (const auto& [text, want] : cases) {
    auto got = base64Decode(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().message(), want);
  }
}

}  // namespace
}  // namespace tw
