#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tuple>

#include "base/fs.hpp"
#include "support/temp_dir.hpp"

namespace tw {
namespace {

TEST(FsPosix, DirNameTakesOnlySlashes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/etc/tarnwick/secret.json", "/etc/tarnwick"},
      {"/secret.json", "/"},
      {"/", "/"},
      {"//x", "/"},
      {"secret.json", "."},
      {"", "."},
      {"a/b", "a"},
      {"a//b", "a"},
      {"a/b/", "a/b"},
      {"C:\\ProgramData\\secret.json", "."},  // a backslash is part of a name here
      {"dir\\x/y", "dir\\x"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(dirName(path), want) << path;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(FsPosix, NewFilesAndFoldersGetTheModeAsked) {
  testing::TempDir dir;
  const mode_t old = ::umask(022);
  ASSERT_FALSE(makeDirs(dir.join("a/b"), 0700));
  ASSERT_FALSE(writeNewFile(dir.join("a/b/f"), "x", 0600));
  ::umask(old);
  EXPECT_EQ(modeOf(dir.join("a")), 0700u);
  EXPECT_EQ(modeOf(dir.join("a/b")), 0700u);
  EXPECT_EQ(modeOf(dir.join("a/b/f")), 0600u);
}

// A link planted where a new file is to go is neither followed nor replaced:
// what it points at stays as it was.
TEST(FsPosix, NewFileIsNeverWrittenThroughALink) {
  testing::TempDir dir;
  const std::string victim = dir.join("victim"), link = dir.join("new");
  ASSERT_TRUE(testing::writeText(victim, "precious"));
  ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
  EXPECT_TRUE(writeNewFile(link, "attacker's bytes", 0600));
  EXPECT_EQ(readFile(victim).value(), "precious");
  // A dangling link is no better: nothing is created where it points.
  const std::string dangling = dir.join("dangling"), target = dir.join("target");
  ASSERT_EQ(::symlink(target.c_str(), dangling.c_str()), 0);
  EXPECT_TRUE(writeNewFile(dangling, "x", 0600));
  EXPECT_TRUE(isNotExist(readFile(target).error()));
}

TEST(FsPosix, CreateTempAndSetModeUseTheModeAsked) {
  testing::TempDir dir;
  const mode_t old = ::umask(022);
  auto f = createTemp(dir.path(), "dl-", 0600);
  ::umask(old);
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(modeOf((*f)->path()), 0600u);
  ASSERT_FALSE(setMode((*f)->path(), 0755));
  EXPECT_EQ(modeOf((*f)->path()), 0755u);
}

TEST(FsPosix, JoinPathPutsOneSlashBetween) {
  EXPECT_EQ(joinPath("/var/lib/x", "staged"), "/var/lib/x/staged");
  EXPECT_EQ(joinPath("/var/lib/x/", "staged"), "/var/lib/x/staged");
  EXPECT_EQ(joinPath("/", "staged"), "/staged");
  EXPECT_EQ(joinPath("", "staged"), "staged");
}

}  // namespace
}  // namespace tw
