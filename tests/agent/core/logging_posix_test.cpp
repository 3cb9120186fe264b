/*
 * Shows that the default log form stamps lines in the local zone, by logging one line under a
 * known TZ and converting its stamp back to UTC.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "agent/core/logging.hpp"
#include "base/console.hpp"
#include "support/env_guard.hpp"

namespace tw {
namespace {

class Lines final : public Writer {
 public:
  Error write(std::string_view data) override {
    std::lock_guard lock(mu);
    lines.emplace_back(data);
    return {};
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// Five hours west of UTC with no summer time: a UTC stamp cannot pass for
// the local one.
TEST(LoggingPosix, DefaultFormFollowsTheLocalZone) {
  auto out = std::make_shared<Lines>();
  std::chrono::system_clock::time_point before, after;
  {
    testing::EnvGuard zone{{"TZ", "EST5"}};
    // The C library takes up a changed TZ here; the second call, after the guard's scope has
    // closed, does the same for the tests that follow.
    tzset();
    setDefaultLogOutput(out);
    before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    logMessage("x");
    after = std::chrono::system_clock::now();
    setLogOutput(stderrWriter());
  }
  tzset();
  ASSERT_EQ(out->lines.size(), 1u);
  const std::string& line = out->lines[0];
  std::tm tm{};
  ASSERT_TRUE(strptime(line.c_str(), "%Y/%m/%d %H:%M:%S ", &tm)) << line;
  auto asUtc = std::chrono::system_clock::from_time_t(timegm(&tm));
  // EST5 means UTC is five hours ahead of local time: a stamp of 04:14 stands for 09:14 UTC.
  auto stamp = asUtc + std::chrono::hours(5);
  EXPECT_GE(stamp, before) << line;
  EXPECT_LE(stamp, after) << line;
}

}  // namespace
}  // namespace tw
