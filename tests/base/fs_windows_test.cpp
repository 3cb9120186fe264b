#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>

#include <tuple>

#include "base/fs.hpp"
#include "support/temp_dir.hpp"

namespace tw {
namespace {

TEST(FsWindows, DirNameTakesBothSeparatorsAndKeepsTheVolume) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"C:\\ProgramData\\Tarnwick\\secret.json", "C:\\ProgramData\\Tarnwick"},
      {"C:/ProgramData/Tarnwick/secret.json", "C:/ProgramData/Tarnwick"},
      {"C:\\ProgramData/Tarnwick\\secret.json", "C:\\ProgramData/Tarnwick"},
      {"C:\\secret.json", "C:\\"},
      {"C:\\", "C:\\"},
      {"C:secret.json", "C:."},
      {"\\secret.json", "\\"},
      {"\\\\server\\share\\secret.json", "\\\\server\\share\\"},
      {"\\\\server\\share", "\\\\server\\share"},
      {"secret.json", "."},
      {"dir\\secret.json", "dir"},
      {"dir\\\\secret.json", "dir"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(dirName(path), want) << path;
}

TEST(FsWindows, DriveAndShareRootsAreRoots) {
  for (const char* root :
       {"C:\\", "C:/", "\\", "C:\\Windows\\..", "\\\\server\\share\\", "\\\\server\\share"}) {
    EXPECT_TRUE(isRootDir(root)) << root;
  }
  for (const char* notRoot :
       {"C:\\Windows", "\\\\server\\share\\dir", "C:\\ProgramData\\Tarnwick"}) {
    EXPECT_FALSE(isRootDir(notRoot)) << notRoot;
  }
}

TEST(FsWindows, JoinPathPutsOneSeparatorBetween) {
  EXPECT_EQ(joinPath("C:\\ProgramData\\Tarnwick", "staged"), "C:\\ProgramData\\Tarnwick\\staged");
  EXPECT_EQ(joinPath("C:\\", "staged"), "C:\\staged");
  EXPECT_EQ(joinPath("C:/data/", "staged"), "C:/data/staged");
  EXPECT_EQ(joinPath("C:", "staged"), "C:staged");
}

// Only the owner's write bit counts: without it the file is read-only.
// (Read back as the attribute: under Wine as root a read-only file can
// still be written.)
TEST(FsWindows, SetModeTogglesReadOnly) {
  testing::TempDir dir;
  const std::string path = dir.join("f");
  const std::wstring wide =
      std::filesystem::path(std::u8string(path.begin(), path.end())).wstring();
  auto readOnly = [&] { return (GetFileAttributesW(wide.c_str()) & FILE_ATTRIBUTE_READONLY) != 0; };
  ASSERT_TRUE(testing::writeText(path, "x"));
  EXPECT_FALSE(readOnly());
  ASSERT_FALSE(setMode(path, 0444));
  EXPECT_TRUE(readOnly());
  ASSERT_FALSE(setMode(path, 0555));
  EXPECT_TRUE(readOnly());
  ASSERT_FALSE(setMode(path, 0755));
  EXPECT_FALSE(readOnly());
  EXPECT_TRUE(testing::writeText(path, "z"));
  EXPECT_EQ(readFile(path).value_or("?"), "z");
}

}  // namespace
}  // namespace tw
