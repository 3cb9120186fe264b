#include "agent/tray/tray.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "base/console.hpp"
#include "base/fs.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "support/env_guard.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tw {
namespace {

using namespace std::chrono_literals;
using testing::EnvGuard;
using testing::LogCapture;
using testing::TempDir;

const std::string kTitle = "Corvane Hearthlink \xe2\x80\x94 ";
const std::string kEllipsis = "\xe2\x80\xa6";

// Bridges the test thread and the tray's threads: cond is retried until it holds or the limit has
// passed. It is tried before the clock is read, so a condition that already holds succeeds under
// any limit. cond has to take the locks its data needs.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

ipcResponse answer(std::string state, std::string gpu = "", std::vector<std::string> models = {},
                   std::string error = "") {
  ipcResponse r;
  r.State = std::move(state);
  r.GPU = std::move(gpu);
  r.Models = std::move(models);
  r.Error = std::move(error);
  return r;
}

// The smallest ICO file the tray takes: one PNG image of 16 pixels.
std::string tinyIco() {
  std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "image";
  // The lengths are given because these pieces contain zero bytes, at which a constructor from a
  // plain char pointer would stop.
  std::string ico("\0\0\1\0\1\0", 6);
  ico += std::string("\x10\x10\0\0\1\0\x20\0", 8);
  // The image has 8 + 5 = 13 bytes, so its size fits one byte, and the three zeros after it
  // complete the four-byte number. A longer image, from 256 bytes on, would need the higher bytes
  // as well.
  ico += static_cast<char>(png.size());
  ico += std::string("\0\0\0", 3);
  // The image offset: 6 bytes of header and 16 of directory entry (8 + 1 + 3 + 4) make 22, or
  // 0x16. It has to change if anything is added before the image.
  ico += std::string("\x16\0\0\0", 4);
  return ico + png;
}

// Stand-ins for everything outside the tray, recording what it asked of
// them. Status answers are taken from a queue; the last one stays.
struct fakeWorld {
  // Held by the callbacks that use the records and the scripted answers. The one for exe takes no
  // lock, so exe must be set while no tray thread is running.
  mutable std::mutex mu;
  std::vector<std::string> commands;
  std::map<std::string, Duration> limits;  // of the last dial of each command
  // Must hold at least one answer, because the dial callback calls front() without a check.
  std::deque<Result<ipcResponse>> statuses{answer("connected", "RTX")};
  Result<ipcResponse> enroll = answer("connecting");
  Result<ipcResponse> other = answer("connected", "RTX");
  int installedCalls = 0;
  InstalledModels installed{{"b", "a"}, true};
  std::vector<std::string> opened;
  Error openErr;
  std::vector<std::string> pullWindows;
  Error pullErr;
  Result<std::string> exe = std::string("C:\\Program Files\\Tarnwick\\agent.exe");
  TrayDeps deps;

  fakeWorld() {
    // The callbacks capture this, so a fakeWorld has to stay where it was built; a copy's deps
    // would still record into the first one.
    deps.dial = [this](const Context& ctx, std::string_view cmd) -> Result<ipcResponse> {
      std::lock_guard lock(mu);
      commands.emplace_back(cmd);
      // Stores the time left at the call, so a 3 s limit reads as slightly less and the tests
      // check a range. A call without a deadline stores nothing; for a new command, limits then
      // gives zero and the lower bound fails.
      if (auto d = ctx.deadline()) limits[std::string(cmd)] = *d - Clock::now();
      if (cmd == "status") {
        Result<ipcResponse> r = statuses.front();
        // With {down, up} the first status call gets down and all later ones get up.
        if (statuses.size() > 1) statuses.pop_front();
        return r;
      }
      // All commands besides status and enroll share one scripted answer.
      return cmd == "enroll" ? enroll : other;
    };
    deps.listInstalled = [this](const Context&) {
      std::lock_guard lock(mu);
      ++installedCalls;
      return installed;
    };
    deps.shellOpen = [this](std::string_view target) {
      std::lock_guard lock(mu);
      opened.emplace_back(target);
      return openErr;
    };
    deps.executablePath = [this] { return exe; };
    deps.startPullWindow = [this](const Context&, std::string_view path) {
      std::lock_guard lock(mu);
      pullWindows.emplace_back(path);
      return pullErr;
    };
    deps.icon = tinyIco();
  }

  // Returns a copy made under the lock, so a test can go through it while tray threads add more
  // commands.
  std::vector<std::string> sent() const {
    std::lock_guard lock(mu);
    return commands;
  }
  int installedAsked() const {
    std::lock_guard lock(mu);
    return installedCalls;
  }
};

TEST(TrayDisplay, EachStateHasItsTooltipAndEntries) {
  struct Case {
    ipcResponse status;
    std::string pending;
    std::string tooltip;
    bool pauseShown, connectEnabled, keepCode;
  };
  // A pending code is shown just while connecting: the "something new" row has one too and still
  // reads "not connected". Unknown and empty states are treated like "unenrolled", and a missing
  // GPU name leaves its parentheses empty. keepCode is true for the connecting rows alone, which
  // is what lets a poll drop the code afterwards.
  const std::vector<Case> cases = {
      {answer("error", "RTX", {}, "dial: refused"), "", kTitle + "error: dial: refused", true, true,
       false},
      {answer("paused", "RTX"), "", kTitle + "paused", false, true, false},
      {answer("connected", "RTX 4090"), "", kTitle + "connected (RTX 4090)", true, true, false},
      {answer("connected"), "", kTitle + "connected ()", true, true, false},
      {answer("connecting"), "", kTitle + "connecting" + kEllipsis, true, false, true},
      {answer("connecting"), "WXYZ-1234",
       kTitle + "enter code WXYZ-1234 at the page that just opened", true, false, true},
      {answer("unenrolled"), "", kTitle + "not connected", true, true, false},
      {answer("something new"), "code", kTitle + "not connected", true, true, false},
      {answer(""), "", kTitle + "not connected", true, true, false},
  };
  for (const Case& c : cases) {
    const TrayDisplay d = displayFor(c.status, c.pending);
    EXPECT_EQ(d.tooltip, c.tooltip) << c.status.State;
    EXPECT_EQ(d.pauseShown, c.pauseShown) << c.status.State;
    EXPECT_EQ(d.connectEnabled, c.connectEnabled) << c.status.State;
    EXPECT_EQ(d.keepPendingCode, c.keepCode) << c.status.State;
  }
}

// The menu as the poll and the clicks see it, without a notification area.
struct menuFixture : ::testing::Test {
  // The order of the members matters: the menu is created from tray, tasks and world.deps, and the
  // poller from tray, entries, state and world.deps, so each has to be built before what uses it
  // and is destroyed after it.
  fakeWorld world;
  Systray tray;
  TrayState state;
  TaskGroup tasks{Context::background()};
  TrayEntries entries = createTrayMenu(tray, tasks, world.deps);
  TrayPoller poller{tray, entries, state, world.deps};

  // The result of find is used unchecked, so item must be one that createTrayMenu returned.
  bool shown(TrayItem item) const { return tray.find(item)->visible; }
  bool enabled(TrayItem item) const { return tray.find(item)->enabled; }
  // Replaces the whole queue; otherwise the answer left from the step before would be served
  // first. rs must not be empty.
  void statuses(std::vector<Result<ipcResponse>> rs) {
    std::lock_guard lock(world.mu);
    world.statuses.assign(rs.begin(), rs.end());
  }
};

TEST_F(menuFixture, MenuHasEveryEntryInOrder) {
  std::vector<std::string> top, sub;
  for (const auto& e : tray.entries()) {
    const std::string t = e.separator ? "--" : e.title + (e.visible ? "" : " (hidden)");
    (e.parent == 0 ? top : sub).push_back(t);
  }
  EXPECT_EQ(top,
            (std::vector<std::string>{"Connect to Corvane" + kEllipsis, "Pause", "Resume (hidden)",
                                      "Models", "--", "Open logs", "Quit"}));
  // The last two are the pull and refresh actions; the kModelSlots + 2 entries before them start
  // untitled and hidden, so their text is just the suffix. The check is an ASSERT because the
  // indexes below rely on the size.
  ASSERT_EQ(sub.size(), 1 + kModelSlots + 1 + 2);
  EXPECT_EQ(sub[sub.size() - 2], "\xef\xbc\x8b  Pull a model" + kEllipsis);
  EXPECT_EQ(sub.back(), "\xe2\x9f\xb3  Refresh list");
  for (std::size_t i = 0; i < sub.size() - 2; ++i) EXPECT_EQ(sub[i], " (hidden)");
  EXPECT_EQ(tray.find(entries.refresh)->tooltip,
            "Re-detect installed models (briefly reconnects; cancels any request in flight)");
  EXPECT_EQ(tray.find(entries.quit)->tooltip, "Exit the tray helper (the service keeps running)");
}

TEST_F(menuFixture, PollsFollowTheStateAndOnlyTheTooltipTellsOfFailures) {
  statuses({answer("paused", "RTX", {"a"})});
  poller.poll(Context::background());
  EXPECT_FALSE(shown(entries.pause));
  EXPECT_TRUE(shown(entries.resume));
  EXPECT_EQ(tray.tooltip(), kTitle + "paused");
  // The 1 is the model named in the answer, the 2 are the installed models that fakeWorld lists.
  EXPECT_EQ(tray.find(entries.models)->title, "Models  (serving 1 of 2)");

  // The dial itself fails here, so there is no state to apply: the tooltip changes and the entries
  // stay as the paused answer left them.
  statuses({Unexpected(Error("open \\\\.\\pipe\\hearthlink-agent: not found"))});
  poller.poll(Context::background());
  EXPECT_EQ(tray.tooltip(), kTitle + "service unreachable");
  EXPECT_FALSE(shown(entries.pause)) << "entries keep their last state";
  EXPECT_TRUE(shown(entries.resume));

  statuses({answer("connecting")});
  poller.poll(Context::background());
  EXPECT_TRUE(shown(entries.pause));
  EXPECT_FALSE(shown(entries.resume));
  EXPECT_FALSE(enabled(entries.connect));
  EXPECT_EQ(tray.tooltip(), kTitle + "connecting" + kEllipsis);

  // An answer whose state is "error" still counts as a successful exchange, so unlike the failed
  // dial above it does update the entries, and Connect is enabled again.
  statuses({answer("error", "", {}, "token refused")});
  poller.poll(Context::background());
  EXPECT_TRUE(enabled(entries.connect));
  EXPECT_EQ(tray.tooltip(), kTitle + "error: token refused");
  EXPECT_LE(world.limits["status"], 3s);
  EXPECT_GT(world.limits["status"], 2s);
}

TEST_F(menuFixture, ModelsAreAskedForAtTheFirstSuccessThenEveryFifth) {
  const Result<ipcResponse> down = Unexpected(Error("no pipe"));
  const Result<ipcResponse> up = answer("connected", "RTX", {"a"});
  // The successes are polls 3, 5, 6, 7, 8, 9 and 11. The first is poll 3 and the sixth is poll 9,
  // where the count of queries goes up to 2.
  statuses({down, down, up, down, up, up, up, up, up, down, up});
  std::vector<int> asked;
  for (int i = 0; i < 11; ++i) {
    poller.poll(Context::background());
    asked.push_back(world.installedAsked());
  }
  // Failures neither ask nor count: successes 1 and 6 ask.
  EXPECT_EQ(asked, (std::vector<int>{0, 0, 1, 1, 1, 1, 1, 1, 2, 2, 2}));
  // Two rows for the two installed models: "a", which the agent serves as well, does not get a
  // second row.
  const std::size_t rows =
      static_cast<std::size_t>(std::count_if(entries.slots.items.begin(), entries.slots.items.end(),
                                             [&](TrayItem i) { return shown(i); }));
  EXPECT_EQ(rows, 2u);
}

TEST_F(menuFixture, UnreachableAgentNeverCausesAModelQuery) {
  statuses({Unexpected(Error("no pipe"))});
  // Seven polls go beyond the interval of five, so a schedule that counted failures would ask at
  // least once here.
  for (int i = 0; i < 7; ++i) poller.poll(Context::background());
  EXPECT_EQ(world.installedAsked(), 0);
  EXPECT_EQ(tray.find(entries.models)->title, "Models");
}

TEST_F(menuFixture, PendingCodeLivesFromConnectUntilAPollLeavesConnecting) {
  {
    // The block releases the mutex before the click, because the dial callback locks it again on
    // this same thread and would otherwise deadlock.
    std::lock_guard lock(world.mu);
    world.enroll = answer("connecting");
    world.enroll->UserCode = "WXYZ-1234";
    world.enroll->VerificationURI = "https://corvane.example/device";
  }
  const std::string withCode = kTitle + "enter code WXYZ-1234 at the page that just opened";
  // The click stores the code in state and shows it at once, without waiting for a poll; later
  // polls take it from state.
  handleConnectClick(Context::background(), tray, state, world.deps);
  EXPECT_EQ(tray.tooltip(), withCode);
  EXPECT_EQ(state.getPendingUserCode(), "WXYZ-1234");
  EXPECT_EQ(world.opened, (std::vector<std::string>{"https://corvane.example/device"}));
  EXPECT_LE(world.limits["enroll"], 10s);
  EXPECT_GT(world.limits["enroll"], 9s);

  statuses({answer("connecting")});
  // Polled twice to show that displaying the code does not use it up.
  poller.poll(Context::background());
  poller.poll(Context::background());
  EXPECT_EQ(tray.tooltip(), withCode);
  EXPECT_FALSE(enabled(entries.connect));

  statuses({Unexpected(Error("no pipe"))});
  poller.poll(Context::background());
  EXPECT_EQ(state.getPendingUserCode(), "WXYZ-1234") << "a failed poll keeps the code";

  statuses({answer("unenrolled")});
  poller.poll(Context::background());
  EXPECT_EQ(state.getPendingUserCode(), "");
  // Connecting again without a new click: a code left over from the first attempt would show up in
  // this tooltip.
  statuses({answer("connecting")});
  poller.poll(Context::background());
  EXPECT_EQ(tray.tooltip(), kTitle + "connecting" + kEllipsis);
}

TEST_F(menuFixture, ConnectFailuresShowUntilTheNextPoll) {
  LogCapture log;
  {
    std::lock_guard lock(world.mu);
    world.enroll = Unexpected(Error("open pipe: not found"));
  }
  handleConnectClick(Context::background(), tray, state, world.deps);
  EXPECT_EQ(tray.tooltip(), kTitle + "could not reach the service");
  EXPECT_EQ(log.count("enroll request failed: open pipe: not found"), 1u);

  {
    std::lock_guard lock(world.mu);
    // This time the agent is reached and its answer reports the failure, so the tooltip carries
    // the agent's own text. No code is kept and no page is opened.
    world.enroll = answer("error", "", {}, "enroll start failed: status 503");
  }
  handleConnectClick(Context::background(), tray, state, world.deps);
  EXPECT_EQ(tray.tooltip(), kTitle + "enroll failed: enroll start failed: status 503");
  EXPECT_EQ(state.getPendingUserCode(), "");
  EXPECT_TRUE(world.opened.empty());
}

TEST_F(menuFixture, OnlyWebAddressesFromTheAgentAreOpened) {
  // Windows opens a file path or a custom scheme as readily as a page, so the address in the
  // agent's answer is checked before it gets to shellOpen. None of these is an http or https
  // address.
  const std::vector<std::string> refused = {
      "file:///C:/Windows/System32/calc.exe",
      "C:\\Windows\\System32\\calc.exe",
      "\\\\evil\\share\\setup.exe",
      "javascript:alert(1)",
      "ms-settings:",
      "",
  };
  for (const std::string& uri : refused) {
    // A fresh capture for each address, so that the expected count is 1 every time.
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
    // A refused address costs the user just the page: the code is still shown.
    EXPECT_EQ(tray.tooltip(), kTitle + "enter code C0DE at the page that just opened");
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
  fakeWorld world;
  world.other = Unexpected(Error("open pipe: not found"));
  LogCapture log;
  dialIPCFireAndForget(Context::background(), world.deps, "pause");
  EXPECT_EQ(log.count("pause request failed: open pipe: not found"), 1u);
  EXPECT_LE(world.limits["pause"], 5s);
  EXPECT_GT(world.limits["pause"], 4s);

  world.other = answer("error", "", {}, "whatever");
  dialIPCFireAndForget(Context::background(), world.deps, "refresh");
  // The line from the failed pause is still in the capture, so a size of 1 means that refresh
  // added none.
  EXPECT_EQ(log.lines().size(), 1u) << "an error answer is not looked at";

  world.openErr = Error("start rundll32.exe: file not found");
  openPath(world.deps, "C:\\ProgramData\\Tarnwick\\agent.log");
  EXPECT_EQ(world.opened, (std::vector<std::string>{"C:\\ProgramData\\Tarnwick\\agent.log"}));
  // The log shows the path quoted with its backslashes doubled, which takes four in this source
  // for each one in the path.
  EXPECT_EQ(log.count("could not open \"C:\\\\ProgramData\\\\Tarnwick\\\\agent.log\": start "
                      "rundll32.exe: file not found"),
            1u);
}

TEST(TrayCommands, PullWindowOutcomesAreLogged) {
  fakeWorld world;
  LogCapture log;
  startPullConsole(Context::background(), world.deps);
  EXPECT_EQ(world.pullWindows,
            (std::vector<std::string>{"C:\\Program Files\\Tarnwick\\agent.exe"}));
  EXPECT_EQ(log.count("opened a pull window"), 1u);

  world.pullErr = Error("cmd: exit status 1");
  startPullConsole(Context::background(), world.deps);
  EXPECT_EQ(log.count("could not open the pull window: cmd: exit status 1"), 1u);

  // The path is resolved before any window is started, so this failure leaves pullWindows at the
  // two calls made above.
  world.exe = Unexpected(Error("executable path: gone"));
  startPullConsole(Context::background(), world.deps);
  EXPECT_EQ(log.count("could not locate the agent executable: executable path: gone"), 1u);
  EXPECT_EQ(world.pullWindows.size(), 2u);
}

TEST(TrayPollSchedule, LatePollsRunAtOnceWithoutMakingUpMissedTicks) {
  const Clock::time_point t0{};
  const auto at = [&](int ms) { return t0 + std::chrono::milliseconds(ms); };
  struct Case {
    // Milliseconds after t0. last is the beat of the poll before and now the time at which it
    // ended; wantAt is when the next poll runs and wantTick the beat it belongs to, which becomes
    // last in the following call.
    int last, now, wantAt, wantTick;
  };
  const std::vector<Case> cases = {
      {0, 0, 2000, 2000},          // the first poll comes one interval after the start
      {2000, 2100, 4000, 4000},    // a quick poll waits for the next tick
      {2000, 4000, 4000, 4000},    // exactly on the tick
      {2000, 5500, 5500, 4000},    // a slow poll: the next one at once
      {2000, 9500, 9500, 8000},    // very slow: one poll now, the ticks before dropped
      {8000, 9600, 10000, 10000},  // and then back on the old beat
  };
  for (const Case& c : cases) {
    // For last 2000 and now 9500 the latest beat that has passed is 8000, so the poll runs at 9500
    // but is booked under 8000. From there, at 9600, the next beat is 10000: the delay does not
    // shift the rhythm.
    const PollSchedule s = nextPoll(at(c.last), at(c.now), 2s);
    EXPECT_EQ(s.at, at(c.wantAt)) << c.last << " " << c.now;
    EXPECT_EQ(s.tick, at(c.wantTick)) << c.last << " " << c.now;
  }
}

TEST_F(menuFixture, PollLoopWaitsAnIntervalBeforeItsFirstPollAndStopsWithItsContext) {
  // Set before the loop's thread starts, because that thread reads deps without a lock.
  world.deps.pollInterval = 40ms;
  auto [ctx, cancel] = withCancel(Context::background());
  // Taken before the thread exists, so a slow start can just lengthen the measured time and not
  // break the lower bound.
  const auto start = Clock::now();
  std::atomic<Clock::time_point> first{};
  std::atomic<int> polls{0};
  world.deps.dial = [&](const Context&, std::string_view) -> Result<ipcResponse> {
    // The increment is atomic, so exactly one call sees 0 and first keeps the time of the first
    // poll.
    if (polls++ == 0) first = Clock::now();
    return answer("connected");
  };
  std::jthread loop([&, c = ctx] { trayPollLoop(c, poller, world.deps); });
  ASSERT_TRUE(eventually([&] { return polls >= 3; }));
  cancel();
  loop.join();
  EXPECT_GE(first.load() - start, 40ms);
}

TEST(TrayLogPath, UnderLocalAppDataElseTheTemporaryFolder) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  {
    EnvGuard env{{"LOCALAPPDATA", dir.path()}};
    EXPECT_EQ(trayLogPath(), joinPath(joinPath(dir.path(), "Tarnwick"), "tray.log"));
    // Nothing in this test makes the folder, so trayLogPath must have created it while working out
    // the path.
    EXPECT_TRUE(isDir(joinPath(dir.path(), "Tarnwick")));
  }
  {
    EnvGuard env{{"LOCALAPPDATA", std::nullopt}};
    EXPECT_EQ(trayLogPath(), joinPath(joinPath(tempDir(), "Tarnwick"), "tray.log"));
  }
  {
    // A file where the folder should be: no folder can be made there.
    const std::string blocker = dir.join("file");
    // A false result means that no error came back, so the blocking file is really there.
    ASSERT_FALSE(writeNewFile(blocker, "x", 0600));
    EnvGuard env{{"LOCALAPPDATA", blocker}};
    // When the folder cannot be made, the log goes straight into the temporary folder under a
    // longer name. That differs from a missing LOCALAPPDATA, where a Tarnwick folder is used
    // there.
    EXPECT_EQ(trayLogPath(), joinPath(tempDir(), "tarnwick-tray.log"));
  }
}

// The whole tray mode with a stand-in notification area: runUI runs the
// ready step and then waits for Quit like a message loop.
struct trayRun {
  fakeWorld& world;
  // Declared before env, which needs its path; in reverse order, env is undone before the folder
  // goes.
  TempDir dir;
  EnvGuard env{{"LOCALAPPDATA", dir.path()}};
  std::mutex mu;
  std::condition_variable cv;
  // Set by runUI from the tray thread and guarded by mu. It refers to the Systray that runTray
  // passed in, so it must not be used once runTray has returned.
  Systray* tray = nullptr;
  std::atomic<int> abandoned{0};
  std::jthread thread;
  // Starts as an error, so a test that looks at the result before runTray has returned fails
  // instead of passing by chance.
  Error result = Error("still running");
  std::atomic<bool> done{false};

  explicit trayRun(fakeWorld& w) : world(w) {
    world.deps.runUI = [this](Systray& t, const std::function<void()>& ready) {
      {
        // The lock ends before ready() and the wait for Quit; held any longer, it would block ui()
        // for the whole run.
        std::lock_guard lock(mu);
        tray = &t;
      }
      ready();
      while (!t.quitting()) std::this_thread::sleep_for(1ms);
      return Error();
    };
    // A test that needs its own abandon has to set it before it builds the trayRun; otherwise this
    // counter is installed.
    if (!world.deps.abandon) world.deps.abandon = [this] { ++abandoned; };
  }
  ~trayRun() {
    {
      std::lock_guard lock(mu);
      // Ends the message loop when a test stopped early, as the join below would wait for it
      // forever. Once done is set there is no loop left to end, and the pointer is stale.
      if (tray && !done) tray->quit();
    }
    // Joined here and not by the member's own destructor: result and done are declared after
    // thread, so they would be destroyed while the thread could still write to them.
    if (thread.joinable()) thread.join();
    // runTray sent the log to a file in dir; the next tests want it back,
    // and the file must be closed before dir can go.
    setLogOutput(stderrWriter());
  }

  void start() {
    thread = std::jthread([this] {
      result = runTray(world.deps);
      // Stored after result, so whoever sees done set also finds the final result.
      done = true;
    });
  }
  // To be called after start(). The Systray is handed over before the ready step, so its menu may
  // still be empty when this returns.
  Systray& ui() {
    eventually([&] {
      std::lock_guard lock(mu);
      return tray != nullptr;
    });
    return *tray;
  }
  // Clicks item as soon as someone listens for it.
  bool click(TrayItem item) {
    // Stops at the first click that is taken, so a handler runs once; the checks for exactly one
    // command below depend on that.
    return eventually([&] { return ui().click(item); });
  }
  // A file that cannot be read gives an empty text, so a search in it fails as an ordinary check.
  std::string log() const {
    auto text = readFile(joinPath(joinPath(dir.path(), "Tarnwick"), "tray.log"));
    return text ? *text : "";
  }
};

TEST(RunTray, StartsLogsDrivesTheAgentAndQuits) {
  fakeWorld world;
  world.deps.pollInterval = 20ms;
  // world.deps has to be complete before start(), because runTray reads it on another thread.
  trayRun run(world);
  run.start();
  Systray& tray = run.ui();

  // The menu exists once the ready step has made it; entries in order.
  ASSERT_TRUE(eventually([&] { return tray.entries().size() == 27; }));
  // The 27 entries are 7 at the top level and 20 below Models, that is kModelSlots + 4, so another
  // slot count changes that number. The copy is taken once the menu is complete, and id looks
  // titles up in it, giving 0 for an unknown one.
  const auto entries = tray.entries();
  auto id = [&](const std::string& title) {
    for (const auto& e : entries)
      if (e.title == title) return e.id;
    return 0;
  };
  EXPECT_FALSE(tray.icon().empty());
  ASSERT_TRUE(eventually([&] { return tray.tooltip() == kTitle + "connected (RTX)"; }));

  ASSERT_TRUE(run.click(id("Pause")));
  ASSERT_TRUE(run.click(id("\xe2\x9f\xb3  Refresh list")));
  ASSERT_TRUE(run.click(id("Open logs")));
  ASSERT_TRUE(run.click(id("\xef\xbc\x8b  Pull a model" + kEllipsis)));
  // The handlers run apart from the clicks, so their effects are waited for. The status polls are
  // recorded in the same list, hence the counting of single commands instead of a comparison of
  // the whole list.
  ASSERT_TRUE(eventually([&] {
    auto s = world.sent();
    return std::count(s.begin(), s.end(), "pause") == 1 &&
           std::count(s.begin(), s.end(), "refresh") == 1;
  }));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(world.mu);
    return world.pullWindows.size() == 1 && world.opened.size() == 1;
  }));
  EXPECT_EQ(world.opened.front(), agentLogPath());

  ASSERT_TRUE(run.click(id("Quit")));
  ASSERT_TRUE(eventually([&] { return run.done.load(); }));
  run.thread.join();
  EXPECT_FALSE(run.result);
  // No request was stuck at Quit, so the tray ended its tasks without abandoning them.
  EXPECT_EQ(run.abandoned, 0);
  const std::string log = run.log();
  // runTray runs on a thread of this process, so the pid in its start line is the test's own.
  EXPECT_NE(log.find("Z tray 1.0.0 started (pid " + std::to_string(currentProcessId()) + ")\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("opened a pull window"), std::string::npos) << log;
}

TEST(RunTray, QuitDoesNotWaitForAPollStuckInTheAgent) {
  fakeWorld world;
  world.deps.pollInterval = 10ms;
  // These locals are declared before run, because the stuck dial and abandon use them until the
  // destructor of run has joined the thread.
  std::mutex mu;
  std::condition_variable cv;
  bool stuck = false, release = false;
  world.deps.dial = [&](const Context&, std::string_view) -> Result<ipcResponse> {
    // An agent that accepted the connection and never answers: the
    // context no longer bounds the exchange.
    std::unique_lock lock(mu);
    stuck = true;
    cv.notify_all();
    // The wait gives up mu while it sleeps, which is what allows abandon to lock it and set
    // release.
    cv.wait(lock, [&] { return release; });
    return answer("connected");
  };
  std::atomic<int> abandoned{0};
  // Set before run is built, so that the constructor keeps this one instead of its plain counter.
  world.deps.abandon = [&] {
    ++abandoned;
    std::lock_guard lock(mu);
    release = true;  // what ending the process would do to the stuck task
    cv.notify_all();
  };
  trayRun run(world);
  run.start();
  Systray& tray = run.ui();
  {
    std::unique_lock lock(mu);
    // Quit must come while the dial is blocked, so the test waits until a poll is known to be
    // inside it.
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return stuck; }));
  }
  // Stays 0 until an entry titled Quit turns up, and the loop goes on until then.
  TrayItem quit = 0;
  ASSERT_TRUE(eventually([&] {
    for (const auto& e : tray.entries())
      if (e.title == "Quit") quit = e.id;
    return quit != 0;
  }));
  ASSERT_TRUE(run.click(quit));
  ASSERT_TRUE(eventually([&] { return run.done.load(); }));
  // release is set nowhere but in abandon, so a runTray that waited for the dial would not have
  // come back at all. The count of 1 shows that it gave up on the request once.
  EXPECT_EQ(abandoned, 1);
  EXPECT_NE(run.log().find("tray: quitting without waiting for requests still in progress"),
            std::string::npos);
}

}  // namespace
}  // namespace tw
