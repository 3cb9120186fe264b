#include "base/appendfile.hpp"

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "support/temp_dir.hpp"

namespace tw {
namespace {

using testing::TempDir;

TEST(AppendFile, CreatesOrAppendsNeverTruncates) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.join("agent.log");
  ASSERT_TRUE(testing::writeText(path, "kept\n"));
  {
    auto first = openAppend(path, 0644);
    ASSERT_TRUE(first) << first.error().message();
    auto second = openAppend(path, 0644);
    ASSERT_TRUE(second) << second.error().message();
    // Two writers of one file: each write lands at the end as it is then.
    ASSERT_FALSE((*first)->write("one\n"));
    ASSERT_FALSE((*second)->write("two\n"));
    ASSERT_FALSE((*first)->write("three\n"));
  }
  EXPECT_EQ(readFile(path).value(), "kept\none\ntwo\nthree\n");

  const std::string fresh = dir.join("new.log");
  auto w = openAppend(fresh, 0644);
  ASSERT_TRUE(w) << w.error().message();
  ASSERT_FALSE((*w)->write("x"));
  EXPECT_EQ(readFile(fresh).value(), "x");
}

TEST(AppendFile, AMissingFolderNamesThePath) {
  TempDir dir;
  const std::string path = dir.join("missing/agent.log");
  auto w = openAppend(path, 0644);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message().rfind("open " + path + ": ", 0), 0u) << w.error().message();
  EXPECT_TRUE(isNotExist(w.error()));
}

}  // namespace
}  // namespace tw
