#include <gtest/gtest.h>

#include <tuple>

#include "base/fs.hpp"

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

TEST(FsWindows, JoinPathPutsOneBackslashBetween) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"C:\\Users\\u\\AppData\\Local", "Tarnwick", "C:\\Users\\u\\AppData\\Local\\Tarnwick"},
      {"C:\\Temp\\", "x.log", "C:\\Temp\\x.log"},
      {"C:/Temp/", "x.log", "C:/Temp\\x.log"},
      {"C:\\", "x.log", "C:\\x.log"},
      {"C:", "x.log", "C:\\x.log"},
      {"", "x.log", "x.log"},
  };
  for (const auto& [dir, name, want] : cases) EXPECT_EQ(joinPath(dir, name), want) << dir;
}

}  // namespace
}  // namespace tw
