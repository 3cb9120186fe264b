#include "base/uptime.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace tw {
namespace {

// The clock that counts sleep never runs behind the one that does not, and
// both move on.
TEST(Uptime, TotalKeepsUpWithAwakeTime) {
  const UptimeReading before = readUptime();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const UptimeReading after = readUptime();
  EXPECT_GT(after.awake, before.awake);
  EXPECT_GT(after.total, before.total);
  // Allowing for the coarser of the two clocks' steps.
  EXPECT_GE(after.total - before.total + std::chrono::milliseconds(20),
            after.awake - before.awake);
}

}  // namespace
}  // namespace tw
