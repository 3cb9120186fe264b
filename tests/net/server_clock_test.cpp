#include "net/server_clock.hpp"

#include <gtest/gtest.h>

namespace tw::net {
namespace {

using namespace std::chrono;

TEST(ServerClock, ParsesHttpDatesOnly) {
  const sys_seconds expected =
      sys_days(year(1994) / November / 6) + hours(8) + minutes(49) + seconds(37);
  EXPECT_EQ(parseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), expected);
  for (const char* bad : {"", "Sun, 06 Nov 1994 08:49:37", "Sunday, 06-Nov-94 08:49:37 GMT",
                          "Sun, 06 Foo 1994 08:49:37 GMT", "Sun, 31 Feb 1994 08:49:37 GMT",
                          "Sun, 06 Nov 1994 24:49:37 GMT", "Sun, 6 Nov 1994 08:49:37 GMT ",
                          "Sun, +6 Nov 1994 08:49:37 GMT"}) {
    EXPECT_EQ(parseHttpDate(bad), std::nullopt) << bad;
  }
}

TEST(ServerClock, OffsetIsTheServersTimeMinusOurs) {
  const auto ours =
      sys_days(year(2025) / January / 31) + hours(14) + minutes(5) + milliseconds(900);
  EXPECT_EQ(clockOffset("Fri, 31 Jan 2025 14:15:00 GMT", ours), seconds(600));
  EXPECT_EQ(clockOffset("Fri, 31 Jan 2025 13:55:00 GMT", ours), seconds(-600));
  EXPECT_EQ(clockOffset("yesterday", ours), std::nullopt);
}

TEST(ServerClock, DescribesTheOffsetBeyondTheTolerance) {
  struct Case {
    long long offset;
    const char* text;  // nullptr: within the tolerance, no note
  };
  const Case cases[] = {
      {0, nullptr},
      {120, nullptr},
      {-120, nullptr},
      {121, "this computer's clock is 2 minutes behind the server's"},
      {150, "this computer's clock is 3 minutes behind the server's"},
      {600, "this computer's clock is 10 minutes behind the server's"},
      {-600, "this computer's clock is 10 minutes ahead of the server's"},
      {60 * 60 * 3, "this computer's clock is 3 hours behind the server's"},
      {-86400 * 365, "this computer's clock is 365 days ahead of the server's"},
  };
  for (const Case& c : cases) {
    auto note = clockNote(seconds(c.offset));
    if (!c.text) {
      EXPECT_EQ(note, std::nullopt) << c.offset;
    } else {
      EXPECT_EQ(note, std::optional<std::string>(c.text)) << c.offset;
    }
  }
  EXPECT_EQ(clockNote(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace tw::net
