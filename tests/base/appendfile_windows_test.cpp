#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "base/appendfile.hpp"
#include "base/fs.hpp"
#include "base/handle_windows.hpp"
#include "base/utf_windows.hpp"
#include "support/temp_dir.hpp"

namespace tw {
namespace {

// A program that opens a log without sharing its deletion (an editor, a
// viewer) keeps it from being renamed: the lines wait in the file as it is
// until the program lets go.
// The file's text, or what kept it from being read.
std::string textOf(const std::string& path) {
  auto text = readFile(path);
  return text ? *text : "(" + text.error().message() + ")";
}

TEST(RotatingAppendWindows, AFileHeldWithoutSharingDeletionKeepsItsNameUntilReleased) {
  for (const char* held : {"agent.log", "agent.log.1"}) {
    SCOPED_TRACE(held);
    testing::TempDir dir;
    const std::string path = dir.join("agent.log");
    ASSERT_TRUE(testing::writeText(path + ".1", "one\n"));
    auto w = openRotatingAppend(path, 0644, {100, 3});
    ASSERT_TRUE(w) << w.error().message();
    const std::string line = std::string(39, 'x') + "\n";
    std::string written;
    for (int n = 0; n < 2; ++n, written += line) ASSERT_FALSE((*w)->write(line));

    UniqueHandle h(CreateFileW(toWide(dir.join(held)).c_str(), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(h) << GetLastError();
    for (int n = 0; n < 3; ++n, written += line) ASSERT_FALSE((*w)->write(line));
    // Every line stays in the file that could not move; the older file
    // keeps its text, moved one place on when only agent.log was held.
    EXPECT_EQ(textOf(path), written);
    const std::string older = std::string(held) == "agent.log" ? ".2" : ".1";
    EXPECT_EQ(textOf(path + older), "one\n");

    h.reset();
    ASSERT_FALSE((*w)->write("after\n"));
    EXPECT_EQ(textOf(path), "after\n");
    EXPECT_EQ(textOf(path + ".1"), written);
    EXPECT_EQ(textOf(path + ".2"), "one\n");
  }
}

}  // namespace
}  // namespace tw
