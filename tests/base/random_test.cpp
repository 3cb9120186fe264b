#include "base/random.hpp"

#include <gtest/gtest.h>

#include <set>

namespace tw {
namespace {

TEST(RandomBytes, GivesTheLengthAskedAndNeverRepeats) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto r = randomBytes(16);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->size(), 16u);
    EXPECT_TRUE(seen.insert(*r).second);
  }
  auto none = randomBytes(0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // Large requests are filled whole: no run of zero bytes left at the end.
  auto big = randomBytes(1 << 20);
  ASSERT_TRUE(big);
  ASSERT_EQ(big->size(), 1u << 20);
  EXPECT_NE(big->substr(big->size() - 64), std::string(64, '\0'));
}

}  // namespace
}  // namespace tw
