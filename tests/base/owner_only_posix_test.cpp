// The unit's header first, to show that it compiles on its own.
// clang-format off
#include "base/owner_only.hpp"
// clang-format on

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/secrets/file_store.hpp"
#include "base/fs.hpp"
#include "support/env_guard.hpp"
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
  ASSERT_TRUE(testing::writeText(file, "x"));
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

fileStore storeAt(const std::string& path) {
  return fileStore(path, [] { return std::string("tarnwick-mid-1:posix-test"); });
}

TEST(FileStorePosix, NewFolderAndFileAreOwnerOnly) {
  testing::TempDir dir;
  const std::string path = dir.join("new/deeper/secret.json");
  ASSERT_FALSE(storeAt(path).SetRefresh("fake-refresh-token"));
  EXPECT_EQ(modeOf(dir.join("new/deeper")), 0700u);
  EXPECT_EQ(modeOf(path), 0600u);
}

// A folder that was there before and is not the data folder is somebody
// else's: a shared one such as /tmp keeps its mode (a normal user could not
// change it anyway, and the write would fail after the code was confirmed),
// and only the file is locked down.
TEST(FileStorePosix, SharedFolderKeepsItsModeAndOnlyTheFileIsSecured) {
  testing::TempDir dir;
  const std::string shared = dir.join("shared"), path = dir.join("shared/secret.json");
  ASSERT_FALSE(makeDirs(shared, 0700));
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  ASSERT_FALSE(storeAt(path).SetRefresh("fake-refresh-token"));
  EXPECT_EQ(modeOf(shared), 01777u);
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(storeAt(path).GetRefresh().value_or("<error>"), "fake-refresh-token");
}

// The data folder is the agent's own even when somebody else created it
// (systemd's StateDirectory=, an installer): every write secures it.
TEST(FileStorePosix, DataFolderIsSecuredOnEveryWrite) {
  testing::TempDir dir;
  testing::EnvGuard env;
  const std::string data = dir.join("state"), path = dir.join("state/secret.json");
  ASSERT_FALSE(makeDirs(data, 0700));
  ASSERT_EQ(::chmod(data.c_str(), 0755), 0);
  env.set("STATE_DIRECTORY", data);
  ASSERT_FALSE(storeAt(path).SetRefresh("fake-refresh-token"));
  EXPECT_EQ(modeOf(data), 0700u);
  EXPECT_EQ(modeOf(path), 0600u);
}

// A link planted at the temporary name, or a stale file left there, never
// receives the secret nor lends it its permissions: it is replaced by a
// fresh owner-only file.
TEST(FileStorePosix, PlantedLinkAtTheTemporaryNameIsNotFollowed) {
  testing::TempDir dir;
  const std::string path = dir.join("secret.json"), victim = dir.join("victim");
  ASSERT_TRUE(testing::writeText(victim, "precious"));
  ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
  ASSERT_EQ(::symlink(victim.c_str(), (path + ".tmp").c_str()), 0);
  ASSERT_FALSE(storeAt(path).SetRefresh("fake-refresh-token"));
  EXPECT_EQ(readFile(victim).value(), "precious");
  EXPECT_EQ(modeOf(victim), 0644u);
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(storeAt(path).GetRefresh().value_or("<error>"), "fake-refresh-token");

  ASSERT_TRUE(testing::writeText(path + ".tmp", "stale"));
  ASSERT_EQ(::chmod((path + ".tmp").c_str(), 0666), 0);
  ASSERT_FALSE(storeAt(path).SetRefresh("fake-refresh-token-2"));
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(storeAt(path).GetRefresh().value_or("<error>"), "fake-refresh-token-2");
}

TEST(OwnerOnlyPosix, LinkAtThePathIsRefused) {
  testing::TempDir dir;
  const std::string victim = dir.join("victim"), link = dir.join("link");
  ASSERT_TRUE(testing::writeText(victim, "x"));
  ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
  ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
  EXPECT_TRUE(applyOwnerOnlyDACL(link, Inheritance::none));
  EXPECT_EQ(modeOf(victim), 0644u);
}

}  // namespace
}  // namespace tw
