#include "base/text.hpp"

#include <gtest/gtest.h>

namespace tw {
namespace {

using namespace std::chrono_literals;

TEST(Text, QuoteEscapesLikePercentQ) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {"Chat", R"("Chat")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t\r\a\b\f\v", R"("\n\t\r\a\b\f\v")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", R"("bad\xff")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(quote(in), out);
}

TEST(Text, DurationsPrintWithUnitLetters) {
  const std::vector<std::pair<std::chrono::nanoseconds, std::string>> cases = {
      {0s, "0s"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {600s, "10m0s"},
      {900s, "15m0s"},
      {90s, "1m30s"},
      {3600s, "1h0m0s"},
      {6h, "6h0m0s"},
      {640ms, "640ms"},
      {5ms, "5ms"},
      {1500us, "1.5ms"},
      {2us, "2\xc2\xb5s"},
      {100ns, "100ns"},
      {-1s, "-1s"},
      {61001ms, "1m1.001s"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(formatDuration(d), text) << d.count();
}

TEST(Text, JoinHexTrim) {
  EXPECT_EQ(join({"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(join({}, ", "), "");
  EXPECT_EQ(hexEncode(std::string("\x00\xff\x10", 3)), "00ff10");
  EXPECT_EQ(trimSpace(" \t x y \r\n"), "x y");
  EXPECT_EQ(trimSpace("   "), "");
}

TEST(Text, HexDecodeTakesBothCasesAndNothingElse) {
  EXPECT_EQ(hexDecode("00ff10"), std::string("\x00\xff\x10", 3));
  EXPECT_EQ(hexDecode("ABcd"), std::string("\xab\xcd"));
  EXPECT_EQ(hexDecode(""), std::string());
  for (std::string_view bad : {"0", "abc", "0g", "g0", " 00", "00 ", "0x00", "-1"}) {
    EXPECT_EQ(hexDecode(bad), std::nullopt) << bad;
  }
}

// Only A-Z fold: the neighbours that a fold by bit 0x20 would also join
// ('@' and '`', '[' and '{'), UTF-8 letters and lengths all keep apart.
TEST(Text, EqualFoldAsciiFoldsLettersAlone) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"", "", true},
      {"Content-Length", "content-LENGTH", true},
      {"abcdef0123", "ABCDEF0123", true},
      {"Z", "z", true},
      {"@", "`", false},
      {"[", "{", false},
      {"^", "~", false},
      {"\xc3\x84", "\xc3\xa4", false},  // Ä and ä
      {"\xc3\x84"
       "b",
       "\xc3\x84"
       "B",
       true},
      {"host", "hos", false},
      {"", "a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(equalFoldAscii(c.a, c.b), c.equal) << quote(c.a) << " " << quote(c.b);
    EXPECT_EQ(equalFoldAscii(c.b, c.a), c.equal) << quote(c.b) << " " << quote(c.a);
  }
  EXPECT_EQ(toLowerAscii("Build.CORP.Example-09_@[\xc3\x84"), "build.corp.example-09_@[\xc3\x84");
  EXPECT_EQ(toLowerAscii(""), "");
}

}  // namespace
}  // namespace tw
