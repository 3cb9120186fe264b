#include "base/fs.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "support/temp_dir.hpp"

namespace tw {
namespace {

using testing::TempDir;

TEST(Fs, NewFileGivesTheBytesBackAndIsNeverReplaced) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.join("f.bin");
  const std::string bytes("a\0b\r\n\xff", 6);
  ASSERT_FALSE(writeNewFile(path, bytes, 0600));
  auto got = readFile(path);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, bytes);
  Error again = writeNewFile(path, "other", 0600);
  ASSERT_TRUE(again);
  EXPECT_EQ(again.message().rfind("open " + path + ": ", 0), 0u) << again.message();
  EXPECT_EQ(readFile(path).value(), bytes);
  ASSERT_FALSE(writeNewFile(dir.join("empty"), "", 0600));
  EXPECT_EQ(readFile(dir.join("empty")).value(), "");
}

TEST(Fs, CreateDirsSaysWhetherItMadeTheFolder) {
  TempDir dir;
  EXPECT_EQ(createDirs(dir.join("x/y"), 0700).value_or(false), true);
  EXPECT_EQ(createDirs(dir.join("x/y"), 0700).value_or(true), false);
  EXPECT_EQ(createDirs(dir.join("x"), 0700).value_or(true), false);
  EXPECT_EQ(createDirs(dir.path(), 0700).value_or(true), false);
}

TEST(Fs, MissingFilesAreRecognisableAndNamed) {
  TempDir dir;
  const std::string path = dir.join("missing.json");
  auto got = readFile(path);
  ASSERT_FALSE(got);
  EXPECT_TRUE(isNotExist(got.error()));
  EXPECT_EQ(got.error().message().rfind("open " + path + ": ", 0), 0u) << got.error().message();
  // A missing folder on the way is "not found" too.
  auto deeper = readFile(dir.join("no/such/file"));
  ASSERT_FALSE(deeper);
  EXPECT_TRUE(isNotExist(deeper.error()));
  Error removed = removeFile(path);
  EXPECT_TRUE(isNotExist(removed));
  EXPECT_EQ(removed.message().rfind("remove " + path + ": ", 0), 0u);
}

TEST(Fs, MakeDirsCreatesParentsAndAcceptsExistingFolders) {
  TempDir dir;
  const std::string deep = dir.join("a/b/c");
  ASSERT_FALSE(makeDirs(deep, 0700));
  EXPECT_TRUE(isDir(deep));
  EXPECT_TRUE(isDir(dir.join("a/b")));
  EXPECT_FALSE(makeDirs(deep, 0700));
  EXPECT_FALSE(makeDirs(dir.path(), 0700));
}

TEST(Fs, MakeDirsFailsWhenAFileIsInTheWay) {
  TempDir dir;
  ASSERT_TRUE(testing::writeText(dir.join("file"), "x"));
  EXPECT_TRUE(makeDirs(dir.join("file"), 0700));
  EXPECT_TRUE(makeDirs(dir.join("file/sub"), 0700));
  EXPECT_FALSE(isDir(dir.join("file")));
}

TEST(Fs, RenameReplacesTheTargetWhole) {
  TempDir dir;
  const std::string from = dir.join("new"), to = dir.join("old");
  ASSERT_TRUE(testing::writeText(to, "old content"));
  ASSERT_TRUE(testing::writeText(from, "new"));
  ASSERT_FALSE(renameReplace(from, to));
  EXPECT_EQ(readFile(to).value(), "new");
  EXPECT_TRUE(isNotExist(readFile(from).error()));
  Error missing = renameReplace(from, to);
  EXPECT_TRUE(isNotExist(missing));
  EXPECT_EQ(missing.message().rfind("rename " + from + " " + to + ": ", 0), 0u);
  EXPECT_EQ(readFile(to).value(), "new");
}

TEST(Fs, RootsAndTheWorkingFolderAreRecognisedHoweverSpelt) {
  TempDir dir;
  ASSERT_FALSE(makeDirs(dir.join("sub"), 0700));
  EXPECT_TRUE(isRootDir("/"));
  EXPECT_TRUE(isRootDir(dir.join("..") + "/../../../../../../../.."));
  EXPECT_TRUE(isRootDir(dir.join("missing/../../../../../../../../..")));
  EXPECT_FALSE(isRootDir(dir.path()));
  EXPECT_FALSE(isRootDir("."));

  testing::WorkingDirGuard cwd(dir.path());
  EXPECT_TRUE(isWorkingDir("."));
  EXPECT_TRUE(isWorkingDir(dir.path()));
  EXPECT_TRUE(isWorkingDir("sub/.."));
  EXPECT_FALSE(isWorkingDir("sub"));
  EXPECT_FALSE(isWorkingDir(dir.join("missing")));
  EXPECT_FALSE(isWorkingDir(""));
}

TEST(Fs, HostNameIsKnown) {
  auto host = hostName();
  ASSERT_TRUE(host) << host.error().message();
  EXPECT_FALSE(host->empty());
}

// Each new file gets a name of its own under the prefix, holds exactly
// what was written, and stays in place once closed.
TEST(Fs, CreateTempMakesDistinctNewFiles) {
  TempDir dir;
  std::set<std::string> names;
  for (int i = 0; i < 20; ++i) {
    auto f = createTemp(dir.path(), "dl-", 0600);
    ASSERT_TRUE(f) << f.error().message();
    const std::string path = (*f)->path();
    EXPECT_EQ(dirName(path), dir.path());
    std::string name = path.substr(dir.path().size() + 1);
    EXPECT_EQ(name.rfind("dl-", 0), 0u) << name;
    EXPECT_GT(name.size(), 3u);
    names.insert(name);
    ASSERT_FALSE((*f)->write("piece one, "));
    ASSERT_FALSE((*f)->write(std::string("\0two", 4)));
    ASSERT_FALSE((*f)->sync());
    ASSERT_FALSE((*f)->close());
    EXPECT_FALSE((*f)->close()) << "closing twice";
    EXPECT_TRUE((*f)->write("late")) << "a write after close succeeded";
    EXPECT_EQ(readFile(path).value_or("?"), std::string("piece one, \0two", 15));
  }
  EXPECT_EQ(names.size(), 20u);
}

TEST(Fs, CreateTempInAMissingFolderNamesThePath) {
  TempDir dir;
  auto f = createTemp(dir.join("missing"), "dl-", 0600);
  ASSERT_FALSE(f);
  EXPECT_TRUE(isNotExist(f.error())) << f.error().message();
  const std::string prefix = "create " + joinPath(dir.join("missing"), "dl-");
  EXPECT_EQ(f.error().message().rfind(prefix, 0), 0u) << f.error().message();
}

TEST(Fs, SetModeOfAMissingFileIsNotFound) {
  TempDir dir;
  Error missing = setMode(dir.join("missing"), 0755);
  EXPECT_TRUE(isNotExist(missing)) << missing.message();
  EXPECT_EQ(missing.message().rfind("chmod " + dir.join("missing") + ": ", 0), 0u);
}

TEST(Fs, TempDirIsAFolderWithoutTrailingSeparator) {
  const std::string t = tempDir();
  ASSERT_FALSE(t.empty());
  EXPECT_TRUE(isDir(t)) << t;
  EXPECT_TRUE(t.size() <= volumeNameLength(t) + 1 || !isPathSeparator(t.back())) << t;
}

}  // namespace
}  // namespace tw
