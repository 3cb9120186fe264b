/*
 * Pins the exact command lines for opening a target through rundll32 and for starting the pull
 * window through cmd, so a change in quoting or spacing fails here.
 */
#include "agent/tray/tray_platform.hpp"

#include <gtest/gtest.h>

namespace tw {
namespace {

TEST(TrayCommandLines, TargetIsOneArgumentOfRundll32) {
  const std::string rundll32 = "C:\\Windows\\system32\\rundll32.exe";
  EXPECT_EQ(shellOpenCommandLine(rundll32, "https://corvane.example/device?c=1&d=2"),
            "C:\\Windows\\system32\\rundll32.exe url.dll,FileProtocolHandler "
            "https://corvane.example/device?c=1&d=2");
  // Just the program path is quoted, because it holds a space; the target follows bare.
  EXPECT_EQ(
      shellOpenCommandLine("C:\\Win Dir\\rundll32.exe", "C:\\ProgramData\\Tarnwick\\agent.log"),
      "\"C:\\Win Dir\\rundll32.exe\" url.dll,FileProtocolHandler "
      "C:\\ProgramData\\Tarnwick\\agent.log");
}

TEST(TrayCommandLines, PullWindowTakesThePathFromTheEnvironment) {
  // The empty quotes fill the window title, which start would otherwise take from the quoted path.
  EXPECT_EQ(pullWindowCommandLine("C:\\Windows\\system32\\cmd.exe"),
            "C:\\Windows\\system32\\cmd.exe /v:off /c start \"\" \"%TW_PULL_EXE%\" -pull");
}

}  // namespace
}  // namespace tw
