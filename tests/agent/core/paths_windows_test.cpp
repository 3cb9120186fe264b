/*
 * Pins the data folder to one fixed path and checks that names are joined with a backslash.
 */
#include <gtest/gtest.h>

#include "agent/core/paths.hpp"

namespace tw {
namespace {

TEST(DataDirWindows, FixedUnderProgramData) {
  EXPECT_EQ(dataDir(), "C:\\ProgramData\\Tarnwick");
  EXPECT_EQ(dataPath("secret.json"), "C:\\ProgramData\\Tarnwick\\secret.json");
  EXPECT_EQ(dataPath("staged"), "C:\\ProgramData\\Tarnwick\\staged");
}

}  // namespace
}  // namespace tw
