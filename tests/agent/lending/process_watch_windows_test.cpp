#include <gtest/gtest.h>

#include "agent/lending/process_watch.hpp"
#include "agent/lending/watch_test_program.hpp"

namespace tw {

// Listed in another letter case than the file's: Windows' names ignore it.
std::vector<WatchedProgram> realProgramCases() { return {{"game.exe", "GAME.EXE"}}; }

namespace {

TEST(ProcessWatchWindows, NamesCompareWithoutLetterCase) {
  const std::vector<std::string> running = {"svchost.exe", "Game.exe",
                                            "\xc3\x89"
                                            "cran.exe"};
  EXPECT_EQ(firstRunning({"GAME.EXE"}, running), "GAME.EXE");
  // É and é: letters beyond ASCII fold too.
  EXPECT_EQ(firstRunning({"\xc3\xa9"
                          "CRAN.EXE"},
                         running),
            "\xc3\xa9"
            "CRAN.EXE");
  EXPECT_EQ(firstRunning({"game"}, running), std::nullopt);
}

}  // namespace
}  // namespace tw
