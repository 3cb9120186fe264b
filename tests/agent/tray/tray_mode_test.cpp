#include "agent/tray/tray_mode.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "agent/core/logging.hpp"
#include "agent/tray/tray_actions.hpp"
#include "base/console.hpp"
#include "base/fs.hpp"
#include "base/process.hpp"
#include "support/env_guard.hpp"
#include "support/fake_tray.hpp"
#include "support/temp_dir.hpp"

namespace tw {
namespace {

using namespace std::chrono_literals;
using testing::answer;
using testing::EnvGuard;
using testing::eventually;
using testing::FakeTrayWorld;
using testing::kEllipsis;
using testing::kTipTitle;
using testing::TempDir;

TEST(TrayLogPath, UnderLocalAppDataElseTheTemporaryFolder) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  {
    EnvGuard env{{"LOCALAPPDATA", dir.path()}};
    EXPECT_EQ(trayLogPath(), joinPath(joinPath(dir.path(), "Tarnwick"), "tray.log"));
    EXPECT_TRUE(isDir(joinPath(dir.path(), "Tarnwick")));
  }
  {
    EnvGuard env{{"LOCALAPPDATA", std::nullopt}};
    EXPECT_EQ(trayLogPath(), joinPath(joinPath(tempDir(), "Tarnwick"), "tray.log"));
  }
  {
    // A file where the folder should be: no folder can be made there.
    const std::string blocker = dir.join("file");
    ASSERT_FALSE(writeNewFile(blocker, "x", 0600));
    EnvGuard env{{"LOCALAPPDATA", blocker}};
    EXPECT_EQ(trayLogPath(), joinPath(tempDir(), "tarnwick-tray.log"));
  }
}

// The whole tray mode with a stand-in notification area: runUI runs the
// ready step and then waits for Quit like a message loop.
struct TrayRun {
  FakeTrayWorld& world;
  TempDir dir;
  EnvGuard env{{"LOCALAPPDATA", dir.path()}};
  std::mutex mu;
  std::condition_variable cv;
  Systray* tray = nullptr;
  std::atomic<int> abandoned{0};
  std::jthread thread;
  Error result = Error("still running");
  std::atomic<bool> done{false};

  explicit TrayRun(FakeTrayWorld& w) : world(w) {
    world.deps.runUI = [this](Systray& t, const std::function<void()>& ready) {
      {
        std::lock_guard lock(mu);
        tray = &t;
      }
      ready();
      while (!t.quitting()) std::this_thread::sleep_for(1ms);
      return Error();
    };
    if (!world.deps.abandon) world.deps.abandon = [this] { ++abandoned; };
  }
  ~TrayRun() {
    {
      std::lock_guard lock(mu);
      if (tray && !done) tray->quit();
    }
    if (thread.joinable()) thread.join();
    // runTray sent the log to a file in dir; the next tests want it back,
    // and the file must be closed before dir can go.
    setLogOutput(stderrWriter());
  }

  void start() {
    thread = std::jthread([this] {
      result = runTray(world.deps);
      done = true;
    });
  }
  Systray& ui() {
    eventually([&] {
      std::lock_guard lock(mu);
      return tray != nullptr;
    });
    return *tray;
  }
  // Clicks item as soon as someone listens for it.
  bool click(TrayItem item) {
    return eventually([&] { return ui().click(item); });
  }
  std::string log() const {
    auto text = readFile(joinPath(joinPath(dir.path(), "Tarnwick"), "tray.log"));
    return text ? *text : "";
  }
};

TEST(RunTray, StartsLogsDrivesTheAgentAndQuits) {
  FakeTrayWorld world;
  world.deps.pollInterval = 20ms;
  TrayRun run(world);
  run.start();
  Systray& tray = run.ui();

  // The menu exists once the ready step has made it; entries in order.
  ASSERT_TRUE(eventually([&] { return tray.entries().size() == 28; }));
  const auto entries = tray.entries();
  auto id = [&](const std::string& title) {
    for (const auto& e : entries)
      if (e.title == title) return e.id;
    return 0;
  };
  EXPECT_FALSE(tray.icon().empty());
  ASSERT_TRUE(eventually([&] { return tray.tooltip() == kTipTitle + "connected (RTX)"; }));

  ASSERT_TRUE(run.click(id("Pause")));
  ASSERT_TRUE(run.click(id("\xe2\x9f\xb3  Refresh list")));
  ASSERT_TRUE(run.click(id("Open logs")));
  ASSERT_TRUE(run.click(id("\xef\xbc\x8b  Pull a model" + kEllipsis)));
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
  EXPECT_EQ(run.abandoned, 0);
  const std::string log = run.log();
  EXPECT_NE(log.find("Z tray 1.0.0 started (pid " + std::to_string(currentProcessId()) + ")\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("opened a pull window"), std::string::npos) << log;
}

TEST(RunTray, MovesAFullLogAsideBeforeWriting) {
  FakeTrayWorld world;
  TrayRun run(world);
  const std::string dir = joinPath(run.dir.path(), "Tarnwick");
  ASSERT_FALSE(makeDirs(dir, 0700));
  const std::string old(kTrayLogMaxBytes, 'x');
  ASSERT_FALSE(writeNewFile(joinPath(dir, "tray.log"), old + "\n", 0600));
  run.start();
  ASSERT_TRUE(eventually([&] { return run.log().find("tray 1.0.0 started") != std::string::npos; }));
  run.ui().quit();
  ASSERT_TRUE(eventually([&] { return run.done.load(); }));
  run.thread.join();

  // The full log is kept whole beside the fresh one, which starts afresh.
  auto moved = readFile(joinPath(dir, "tray.log.1"));
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, old + "\n");
  EXPECT_EQ(run.log().find('x'), std::string::npos);
  EXPECT_LT(run.log().size(), 4096u);
}

TEST(RunTray, QuitDoesNotWaitForAPollStuckInTheAgent) {
  FakeTrayWorld world;
  world.deps.pollInterval = 10ms;
  std::mutex mu;
  std::condition_variable cv;
  bool stuck = false, release = false;
  world.deps.dial = [&](const Context&, std::string_view) -> Result<ipcResponse> {
    // An agent that accepted the connection and never answers: the
    // context no longer bounds the exchange.
    std::unique_lock lock(mu);
    stuck = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return answer("connected");
  };
  std::atomic<int> abandoned{0};
  world.deps.abandon = [&] {
    ++abandoned;
    std::lock_guard lock(mu);
    release = true;  // what ending the process would do to the stuck task
    cv.notify_all();
  };
  TrayRun run(world);
  run.start();
  Systray& tray = run.ui();
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return stuck; }));
  }
  TrayItem quit = 0;
  ASSERT_TRUE(eventually([&] {
    for (const auto& e : tray.entries())
      if (e.title == "Quit") quit = e.id;
    return quit != 0;
  }));
  ASSERT_TRUE(run.click(quit));
  ASSERT_TRUE(eventually([&] { return run.done.load(); }));
  EXPECT_EQ(abandoned, 1);
  EXPECT_NE(run.log().find("tray: quitting without waiting for requests still in progress"),
            std::string::npos);
}

}  // namespace
}  // namespace tw
