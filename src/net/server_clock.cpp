#include "net/server_clock.hpp"

#include <array>
#include <charconv>
#include <cstdlib>

namespace tw::net {

namespace {

using namespace std::chrono;

std::optional<int> number(std::string_view text) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string count(long long n, std::string_view unit) {
  return std::to_string(n) + " " + std::string(unit) + (n == 1 ? "" : "s");
}

}  // namespace

std::optional<sys_seconds> parseHttpDate(std::string_view text) {
  // "Sun, 06 Nov 1994 08:49:37 GMT": fixed columns.
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (text.size() != 29 || text[3] != ',' || text[4] != ' ' || text[7] != ' ' || text[11] != ' ' ||
      text[16] != ' ' || text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT") {
    return std::nullopt;
  }
  auto day = number(text.substr(5, 2));
  auto yearNo = number(text.substr(12, 4));
  auto hour = number(text.substr(17, 2));
  auto minute = number(text.substr(20, 2));
  auto second = number(text.substr(23, 2));
  unsigned monthNo = 0;
  for (unsigned i = 0; i < kMonths.size(); ++i) {
    if (text.substr(8, 3) == kMonths[i]) monthNo = i + 1;
  }
  if (!day || !yearNo || !hour || !minute || !second || monthNo == 0 || *hour > 23 ||
      *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  year_month_day date{year(*yearNo), month(monthNo), std::chrono::day(static_cast<unsigned>(*day))};
  if (!date.ok()) return std::nullopt;
  return sys_days(date) + hours(*hour) + minutes(*minute) + seconds(*second);
}

std::optional<seconds> clockOffset(std::string_view dateHeader,
                                   system_clock::time_point receivedAt) {
  auto server = parseHttpDate(dateHeader);
  if (!server) return std::nullopt;
  // The header has whole seconds, so anything under a second is no
  // difference at all.
  return duration_cast<seconds>(*server - floor<seconds>(receivedAt));
}

std::string describeClockOffset(seconds offset) {
  const long long s = std::llabs(offset.count());
  std::string amount;
  if (s < 120) {
    amount = count(s, "second");
  } else if (s < 120 * 60) {
    amount = count((s + 30) / 60, "minute");
  } else if (s < 48 * 3600) {
    amount = count((s + 1800) / 3600, "hour");
  } else {
    amount = count((s + 43200) / 86400, "day");
  }
  return "this computer's clock is " + amount +
         (offset.count() > 0 ? " behind the server's" : " ahead of the server's");
}

std::optional<std::string> clockNote(std::optional<seconds> offset) {
  if (!offset || std::llabs(offset->count()) <= kClockTolerance.count()) return std::nullopt;
  return describeClockOffset(*offset);
}

}  // namespace tw::net
