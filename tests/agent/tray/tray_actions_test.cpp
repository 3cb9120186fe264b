/*
 * Drives the tray's click actions and its address check against a FakeTrayWorld, which holds the
 * answers to give and records what was opened or started. A test sets an answer, calls the action,
 * then reads the tooltip, the captured log and those records. Records and log lines add up within
 * a test, so later expectations include what earlier steps left.
 */
#include "agent/tray/tray_actions.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "support/fake_tray.hpp"
#include "support/log_capture.hpp"

namespace tw {
namespace {

using namespace std::chrono_literals;
using testing::answer;
using testing::FakeTrayWorld;
using testing::kTipTitle;
using testing::LogCapture;

// The Connect action with the tray it reports on, without a menu.
struct TrayConnect : ::testing::Test {
  // The fixture is built anew for each test, so records, tooltip and pending code never carry
  // over.
  FakeTrayWorld world;
  Systray tray;
  TrayState state;
};

TEST_F(TrayConnect, ConnectFailuresShowUntilTheNextPoll) {
  LogCapture log;
  {
    // The inner block releases mu before the click is handled; held across it, a fake that locks
    // mu would block on this same thread.
    std::lock_guard lock(world.mu);
    world.enroll = Unexpected(Error("open pipe: not found"));
  }
  handleConnectClick(Context::background(), tray, state, world.deps);
  // When the agent can't be reached, the tooltip stays general and the cause goes to the log. An
  // answer with state "error", as in the second half, has its own text in the tooltip.
  EXPECT_EQ(tray.tooltip(), kTipTitle + "could not reach the service");
  EXPECT_EQ(log.count("enroll request failed: open pipe: not found"), 1u);

  {
    std::lock_guard lock(world.mu);
    world.enroll = answer("error", "", {}, "enroll start failed: status 503");
  }
  handleConnectClick(Context::background(), tray, state, world.deps);
  EXPECT_EQ(tray.tooltip(), kTipTitle + "enroll failed: enroll start failed: status 503");
  EXPECT_EQ(state.getPendingUserCode(), "");
  EXPECT_TRUE(world.opened.empty());
}

TEST_F(TrayConnect, OnlyWebAddressesFromTheAgentAreOpened) {
  const std::vector<std::string> refused = {
      "file:///C:/Windows/System32/calc.exe",
      "C:\\Windows\\System32\\calc.exe",
      "\\\\evil\\share\\setup.exe",
      "javascript:alert(1)",
      "ms-settings:",
      "",
  };
  for (const std::string& uri : refused) {
    // A new capture for each address, so that the count of 1 below belongs to this one alone.
    LogCapture log;
    {
      std::lock_guard lock(world.mu);
      world.enroll = answer("connecting");
      world.enroll->UserCode = "C0DE";
      world.enroll->VerificationURI = uri;
    }
    handleConnectClick(Context::background(), tray, state, world.deps);
    EXPECT_TRUE(world.opened.empty()) << uri;
    EXPECT_EQ(log.count("could not open " + quote(uri) + ": not an absolute http or https URL"), 1u)
        << uri;
    // The refusal shows only in the log; the tooltip carries the code all the same.
    EXPECT_EQ(tray.tooltip(), kTipTitle + "enter code C0DE at the page that just opened");
  }
}

TEST(CheckWebAddress, AbsoluteHttpOrHttpsAndOneArgument) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://corvane.example/device", ""},
      {"HTTP://corvane.example:8080/device?x=1&y=2#top", ""},
      {"https://[::1]/d", ""},
      {"ftp://corvane.example/", "not an absolute http or https URL"},
      {"https:corvane.example", "not an absolute http or https URL"},
      {"//corvane.example/device", "not an absolute http or https URL"},
      {"https:///device", "no host in URL"},
      {"https://corvane.example/a b", "invalid character in URL"},
      {"https://corvane.example/\"x", "invalid character in URL"},
      {"https://corvane.example/\n", "invalid character in URL"},
  };
  for (const auto& [url, want] : cases) {
    Error e = checkWebAddress(url);
    EXPECT_EQ(e.message(), want) << url;
  }
}

TEST(TrayCommands, FailuresAreLoggedWithTheirCommand) {
  FakeTrayWorld world;
  world.other = Unexpected(Error("open pipe: not found"));
  LogCapture log;
  dialIPCFireAndForget(Context::background(), world.deps, "pause");
  EXPECT_EQ(log.count("pause request failed: open pipe: not found"), 1u);
  // The limit is checked as a range, because part of a 5 s deadline has already passed by the time
  // it is measured.
  EXPECT_LE(world.limits["pause"], 5s);
  EXPECT_GT(world.limits["pause"], 4s);

  world.other = answer("error", "", {}, "whatever");
  dialIPCFireAndForget(Context::background(), world.deps, "refresh");
  // The one line is still the failed pause; refresh got an answer, and its "error" state adds
  // nothing.
  EXPECT_EQ(log.lines().size(), 1u) << "an error answer is not looked at";

  world.openErr = Error("start rundll32.exe: file not found");
  openPath(world.deps, "C:\\ProgramData\\Tarnwick\\agent.log");
  EXPECT_EQ(world.opened, (std::vector<std::string>{"C:\\ProgramData\\Tarnwick\\agent.log"}));
  // The log quotes the path, which doubles each backslash; the literal here doubles them once
  // more.
  EXPECT_EQ(log.count("could not open \"C:\\\\ProgramData\\\\Tarnwick\\\\agent.log\": start "
                      "rundll32.exe: file not found"),
            1u);
}

TEST(TrayCommands, PullWindowOutcomesAreLogged) {
  FakeTrayWorld world;
  LogCapture log;
  startPullConsole(Context::background(), world.deps);
  EXPECT_EQ(world.pullWindows,
            (std::vector<std::string>{"C:\\Program Files\\Tarnwick\\agent.exe"}));
  EXPECT_EQ(log.count("opened a pull window"), 1u);

  world.pullErr = Error("cmd: exit status 1");
  startPullConsole(Context::background(), world.deps);
  EXPECT_EQ(log.count("could not open the pull window: cmd: exit status 1"), 1u);

  world.exe = Unexpected(Error("executable path: gone"));
  startPullConsole(Context::background(), world.deps);
  EXPECT_EQ(log.count("could not locate the agent executable: executable path: gone"), 1u);
  // The second window was recorded although it failed. Without the executable's path no third one
  // is tried.
  EXPECT_EQ(world.pullWindows.size(), 2u);
}

}  // namespace
}  // namespace tw
