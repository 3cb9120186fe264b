// The unit's header first, to show that it compiles on its own.
// clang-format off
#include "agent/secretstore_perm.hpp"
// clang-format on

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "agent/secretstore_file.hpp"
#include "base/fs.hpp"
#include "support/temp_dir.hpp"

namespace tw {
namespace {

mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(OwnerOnlyPosix, FolderAndFileBecomeOwnerOnly) {
  testing::TempDir dir;
  const std::string folder = dir.join("open"), file = dir.join("open/f");
  ASSERT_FALSE(makeDirs(folder, 0700));
  ASSERT_FALSE(writeFile(file, "x", 0600));
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
  ASSERT_FALSE(applyOwnerOnlyDACL(folder, Inheritance::subContainersAndObjects));
  ASSERT_FALSE(applyOwnerOnlyDACL(file, Inheritance::none));
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(modeOf(file), 0600u);
  // Idempotent.
  ASSERT_FALSE(applyOwnerOnlyDACL(folder, Inheritance::subContainersAndObjects));
  EXPECT_EQ(modeOf(folder), 0700u);
}

TEST(OwnerOnlyPosix, MissingPathIsNotFound) {
  testing::TempDir dir;
  Error err = applyOwnerOnlyDACL(dir.join("missing"), Inheritance::none);
  ASSERT_TRUE(err);
  EXPECT_TRUE(isNotExist(err)) << err.message();
}

TEST(FileStorePosix, WriteLeavesFolderAndFileOwnerOnly) {
  testing::TempDir dir;
  const std::string folder = dir.join("data"), path = dir.join("data/secret.json");
  // An existing folder open to everyone, and a stale temporary file.
  ASSERT_FALSE(makeDirs(folder, 0700));
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  ASSERT_FALSE(writeFile(path + ".tmp", "stale", 0644));
  ASSERT_EQ(::chmod((path + ".tmp").c_str(), 0644), 0);
  fileStore store(path, [] { return std::string("tarnwick-mid-1:posix-test"); });
  ASSERT_FALSE(store.SetRefresh("fake-refresh-token"));
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(modeOf(path), 0600u);
  // A new folder, too.
  const std::string fresh = dir.join("new/deeper/secret.json");
  ASSERT_FALSE(fileStore(fresh).SetRefresh("fake-refresh-token"));
  EXPECT_EQ(modeOf(dir.join("new/deeper")), 0700u);
  EXPECT_EQ(modeOf(fresh), 0600u);
}

}  // namespace
}  // namespace tw
