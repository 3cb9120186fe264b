/*
 * Checks how process names are read from a proc-like folder and how they compare on POSIX. A tree
 * of pid folders built in a temporary directory stands in for the real one, so the expected names
 * don't depend on the machine. The programs for the shared real-process test are also defined
 * here, outside the unnamed namespace so that the other test file can link to them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "agent/lending/internal/proc_names_posix.hpp"
#include "agent/lending/process_watch.hpp"
#include "agent/lending/watch_test_program.hpp"
#include "support/temp_dir.hpp"

namespace tw {

// comm keeps 15 bytes: the long name is found by its argv[0] alone.
std::vector<WatchedProgram> realProgramCases() {
  // The second name has 25 characters, and its first 15, tw-lending-test, are all that comm would
  // show.
  return {{"tw-game-test", "tw-game-test"},
          {"tw-lending-test-long-game", "tw-lending-test-long-game"}};
}

namespace {

TEST(ProcessWatchProc, NamesAreCommAndArgvZerosFileName) {
  testing::TempDir dir;
  ASSERT_TRUE(dir.ok());
  // The contents are passed as std::string because cmdline separates its arguments with NUL bytes;
  // the s suffix on the literals below keeps what follows the first one.
  auto process = [&](const std::string& pid, const std::string& comm, const std::string& cmdline) {
    std::filesystem::create_directories(dir.join(pid));
    testing::writeText(dir.join(pid + "/comm"), comm);
    testing::writeText(dir.join(pid + "/cmdline"), cmdline);
  };
  using namespace std::string_literals;
  process("1", "systemd\n", "/sbin/init\0splash\0"s);
  process("2", "kthreadd\n", "");  // kernel threads have no command line
  process("40", "kworker/0:1-events\n", "");
  // Both names are expected for this process: the shortened comm and the file name from argv[0].
  process("812", "tw-lending-test\n", "/opt/games/tw-lending-test-long-game\0--fast\0"s);
  process("900", "game.exe\n", "C:\\Games\\Game\\game.exe\0"s);  // Wine
  process("901", "ollama\n", "ollama\0serve\0"s);
  std::filesystem::create_directories(dir.join("902"));  // ended while listed
  std::filesystem::create_directories(dir.join("self"));
  std::filesystem::create_directories(dir.join("sys"));
  // Has a comm file, but its folder name isn't a number, so it must not be listed.
  testing::writeText(dir.join("sys/comm"), "not-a-process\n");

  auto names = processNamesIn(dir.path());
  ASSERT_TRUE(names) << names.error().message();
  // Sorted because a directory listing has no promised order.
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"game.exe", "init", "kthreadd", "kworker/0:1-events",
                                              "ollama", "systemd", "tw-lending-test",
                                              "tw-lending-test-long-game"}));
}

TEST(ProcessWatchProc, AnUnreadableRootIsAnError) {
  testing::TempDir dir;
  auto names = processNamesIn(dir.join("missing"));
  ASSERT_FALSE(names);
  EXPECT_NE(names.error().message().find(dir.join("missing")), std::string::npos)
      << names.error().message();
}

TEST(ProcessWatchProc, NamesCompareExactly) {
  EXPECT_EQ(firstRunning({"Game"}, {"game"}), std::nullopt);
  EXPECT_EQ(firstRunning({"game"}, {"game"}), "game");
}

}  // namespace
}  // namespace tw
