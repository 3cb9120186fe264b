/*
 * Drives the tray menu, the poller and the Connect click against a scripted world, then checks the
 * entries, the tooltip and the requests that result. The fixture builds the menu and hands its
 * entries to the poller; a test scripts the agent's answers, polls by hand and reads the tray
 * back. Several tests depend on how many polls have succeeded, since the models and the served
 * count are asked for at successes 1, 6, 11 and so on. Two tests swap world.deps.dial, one to hold
 * an answer back during a click, one to time the poll loop.
 */
#include "agent/tray/tray_view.hpp"

#include <fmt/chrono.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/tray/tray_actions.hpp"
#include "support/fake_tray.hpp"
#include "support/log_capture.hpp"

namespace tw {
namespace {

using namespace std::chrono_literals;
using testing::answer;
using testing::eventually;
using testing::FakeTrayWorld;
using testing::kEllipsis;
using testing::kTipTitle;

// The menu as the poll and the clicks see it, without a notification area.
struct TrayMenu : ::testing::Test {
  // The order of these members matters: the menu is built from tray, tasks and world.deps, and the
  // poller from the menu, so each has to be declared after what it uses.
  FakeTrayWorld world;
  Systray tray;
  TrayState state;
  TaskGroup tasks{Context::background()};
  TrayEntries entries = createTrayMenu(tray, tasks, world.deps);
  TrayPoller poller{tray, entries, state, world.deps};

  // The result of find is dereferenced unchecked, so the item must be one that createTrayMenu
  // added.
  bool shown(TrayItem item) const { return tray.find(item)->visible; }
  bool enabled(TrayItem item) const { return tray.find(item)->enabled; }
  // The state is "paused" as for a user's pause; only PausedWhile tells the two apart.
  static ipcResponse steppingAside(std::string reason) {
    ipcResponse r = answer("paused", "RTX", {"a"});
    r.PausedWhile = std::move(reason);
    return r;
  }
  // Replaces the whole script. Tests that give one answer and poll several times rely on the last
  // answer repeating.
  void statuses(std::vector<Result<ipcResponse>> rs) {
    std::lock_guard lock(world.mu);
    world.statuses.assign(rs.begin(), rs.end());
  }
};

TEST_F(TrayMenu, MenuHasEveryEntryInOrder) {
  std::vector<std::string> top, sub;
  for (const auto& e : tray.entries()) {
    // A hidden entry keeps its place and gets a suffix, so one comparison covers order, titles and
    // visibility.
    const std::string t = e.separator ? "--" : e.title + (e.visible ? "" : " (hidden)");
    (e.parent == 0 ? top : sub).push_back(t);
  }
  EXPECT_EQ(top,
            (std::vector<std::string>{"Connect to Corvane" + kEllipsis, "Pause", "Resume (hidden)",
                                      "Models", "--", " (hidden)", "Open logs", "Quit"}));
  EXPECT_FALSE(enabled(entries.served)) << "what was lent is told, not clicked";
  // Fatal, because the checks below index from the end and size() - 2 would wrap around on a
  // shorter list.
  ASSERT_EQ(sub.size(), 1 + kModelSlots + 1 + 2);
  EXPECT_EQ(sub[sub.size() - 2], "\xef\xbc\x8b  Pull a model" + kEllipsis);
  EXPECT_EQ(sub.back(), "\xe2\x9f\xb3  Refresh list");
  // Apart from the last two, the submenu's entries start hidden and untitled; polls fill them
  // later.
  for (std::size_t i = 0; i < sub.size() - 2; ++i) EXPECT_EQ(sub[i], " (hidden)");
  EXPECT_EQ(tray.find(entries.refresh)->tooltip,
            "Re-detect installed models (briefly reconnects; cancels any request in flight)");
  EXPECT_EQ(tray.find(entries.quit)->tooltip, "Exit the tray helper (the service keeps running)");
}

TEST_F(TrayMenu, PollsFollowTheStateAndOnlyTheTooltipTellsOfFailures) {
  statuses({answer("paused", "RTX", {"a"})});
  poller.poll(Context::background());
  EXPECT_FALSE(shown(entries.pause));
  EXPECT_TRUE(shown(entries.resume));
  EXPECT_EQ(tray.tooltip(), kTipTitle + "paused");
  // The 1 is the single model "a" in the answer; the 2 has to come from the installed list, which
  // this first successful poll asks for.
  EXPECT_EQ(tray.find(entries.models)->title, "Models  (serving 1 of 2)");

  // A failed poll may change the tooltip only. Resume stays visible here because the poll before
  // it answered "paused".
  statuses({Unexpected(Error("open \\\\.\\pipe\\hearthlink-agent: not found"))});
  poller.poll(Context::background());
  EXPECT_EQ(tray.tooltip(), kTipTitle + "service unreachable");
  EXPECT_FALSE(shown(entries.pause)) << "entries keep their last state";
  EXPECT_TRUE(shown(entries.resume));

  // Connect is disabled while an enrollment is under way, and the "error" answer below has to
  // enable it again.
  statuses({answer("connecting")});
  poller.poll(Context::background());
  EXPECT_TRUE(shown(entries.pause));
  EXPECT_FALSE(shown(entries.resume));
  EXPECT_FALSE(enabled(entries.connect));
  EXPECT_EQ(tray.tooltip(), kTipTitle + "connecting" + kEllipsis);

  statuses({answer("error", "", {}, "token refused")});
  poller.poll(Context::background());
  EXPECT_TRUE(enabled(entries.connect));
  EXPECT_EQ(tray.tooltip(), kTipTitle + "error: token refused");
  // The two bounds together pin a limit of three seconds while allowing for the time that passes
  // before the fake notes it.
  EXPECT_LE(world.limits["status"], 3s);
  EXPECT_GT(world.limits["status"], 2s);
}

TEST_F(TrayMenu, ModelsAreAskedForAtTheFirstSuccessThenEveryFifth) {
  const Result<ipcResponse> down = Unexpected(Error("no pipe"));
  const Result<ipcResponse> up = answer("connected", "RTX", {"a"});
  // One answer for each of the 11 polls. Poll 3 is success 1 and poll 4 fails; polls 5 to 9 are
  // successes 2 to 6, so the count rises to 2 at the ninth poll.
  statuses({down, down, up, down, up, up, up, up, up, down, up});
  std::vector<int> asked;
  for (int i = 0; i < 11; ++i) {
    poller.poll(Context::background());
    asked.push_back(world.installedAsked());
  }
  // Failures neither ask nor count: successes 1 and 6 ask.
  EXPECT_EQ(asked, (std::vector<int>{0, 0, 1, 1, 1, 1, 1, 1, 2, 2, 2}));
  // Slots are made in advance and shown as needed, so the visible ones are counted rather than the
  // size of the list.
  const std::size_t rows =
      static_cast<std::size_t>(std::count_if(entries.slots.items.begin(), entries.slots.items.end(),
                                             [&](TrayItem i) { return shown(i); }));
  EXPECT_EQ(rows, 2u);
}

TEST_F(TrayMenu, UnreachableAgentNeverCausesAModelQuery) {
  statuses({Unexpected(Error("no pipe"))});
  for (int i = 0; i < 7; ++i) poller.poll(Context::background());
  EXPECT_EQ(world.installedAsked(), 0);
  EXPECT_EQ(tray.find(entries.models)->title, "Models");
}

TEST_F(TrayMenu, AFullScreenApplicationInFrontIsReportedByThePollItself) {
  testing::LogCapture log;
  // The inner block gives up world.mu before the poll starts, so the poll does not run with the
  // lock held.
  const auto pollWith = [&](Result<bool> inFront) {
    {
      std::lock_guard lock(world.mu);
      world.fullScreen = std::move(inFront);
    }
    poller.poll(Context::background());
  };
  const Error notImplemented("SHQueryUserNotificationState: Not implemented");
  statuses({steppingAside("a full-screen application")});
  pollWith(false);
  pollWith(true);
  EXPECT_EQ(tray.tooltip(), kTipTitle + "paused while a full-screen application runs");
  // With a plain "paused" answer Pause is hidden; with PausedWhile set it has to stay, as the user
  // has not paused anything.
  EXPECT_TRUE(shown(entries.pause)) << "the user can still pause";
  EXPECT_LE(world.limits["fullscreen"], 3s);
  // A shell that cannot tell counts as none in front, said once.
  pollWith(Unexpected(notImplemented));
  pollWith(Unexpected(notImplemented));
  pollWith(true);
  // One exchange a poll; the first success also looks at what was lent.
  EXPECT_EQ(world.sent(), (std::vector<std::string>{"status", "stats", "fullscreen", "status",
                                                    "status", "fullscreen"}));
  EXPECT_EQ(log.count("tray: cannot tell whether a full-screen application is in front: "
                      "SHQueryUserNotificationState: Not implemented"),
            1u);
}

TEST_F(TrayMenu, ServedEntryTellsWhatWasLentAndHidesWithoutAnAnswer) {
  // Since the start of this second: today, in any zone, to within a poll.
  const auto since = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  // The agent's Since is in UTC while the menu shows local time, so the expected text goes through
  // localtime and the snapshot below does not.
  const std::string localStart = fmt::format("{:%H:%M}", fmt::localtime(since));
  RelayStatsSnapshot lent;
  // Since was floored to whole seconds, which also keeps a fraction out of %S.
  lent.Since = fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", since);
  lent.Served = 42;
  const auto setStats = [&](Result<RelayStatsSnapshot> r) {
    std::lock_guard lock(world.mu);
    world.stats = std::move(r);
  };
  const auto pollTimes = [&](int n) {
    for (int i = 0; i < n; ++i) poller.poll(Context::background());
  };

  // An agent that predates "stats": nothing to tell.
  pollTimes(1);
  EXPECT_FALSE(shown(entries.served));

  // Asked again with the models, at the fifth success after.
  setStats(lent);
  // The first poll was success 1, so these four are successes 2 to 5 and the new snapshot is not
  // fetched yet; the next poll is the sixth.
  pollTimes(4);
  EXPECT_FALSE(shown(entries.served));
  pollTimes(1);
  ASSERT_TRUE(shown(entries.served));
  const std::string title = tray.find(entries.served)->title;
  EXPECT_TRUE(title.starts_with("Served 42 requests since ")) << title;
  EXPECT_TRUE(title.ends_with(" " + localStart)) << title << " (local " << localStart << ")";
  EXPECT_FALSE(enabled(entries.served));
  EXPECT_LE(world.limits["stats"], 3s);
  EXPECT_EQ(world.installedAsked(), 2);

  // No agent: nothing it has lent.
  statuses({Unexpected(Error("no pipe"))});
  // Hiding does not wait for the next scheduled look: one failed poll is enough.
  pollTimes(1);
  EXPECT_FALSE(shown(entries.served));

  // Back, and its answer makes no sense: still nothing.
  statuses({answer("connected", "RTX")});
  lent.Served = -1;
  setStats(lent);
  // The failed poll did not count, so these are successes 7 to 11 and the third look falls on the
  // last of them.
  pollTimes(5);
  EXPECT_EQ(world.installedAsked(), 3);
  EXPECT_FALSE(shown(entries.served));

  // One request: the count reads as one.
  lent.Served = 1;
  setStats(lent);
  pollTimes(5);
  ASSERT_TRUE(shown(entries.served));
  EXPECT_TRUE(tray.find(entries.served)->title.starts_with("Served 1 request since "));

  // A failed look hides it again.
  setStats(Unexpected(Error("read answer: the agent closed the connection without answering")));
  // Successes 17 to 21. The entry was visible until then, so this shows that an error clears it
  // and not merely that it stayed hidden.
  pollTimes(5);
  EXPECT_FALSE(shown(entries.served));
}

TEST_F(TrayMenu, PendingCodeLivesFromConnectUntilAPollLeavesConnecting) {
  {
    std::lock_guard lock(world.mu);
    world.enroll = answer("connecting");
    world.enroll->UserCode = "WXYZ-1234";
    world.enroll->VerificationURI = "https://corvane.example/device";
  }
  const std::string withCode = kTipTitle + "enter code WXYZ-1234 at the page that just opened";
  // The click alone must store the code, set the tooltip and open the page; no poll has run yet.
  handleConnectClick(Context::background(), tray, state, world.deps);
  EXPECT_EQ(tray.tooltip(), withCode);
  EXPECT_EQ(state.getPendingUserCode(), "WXYZ-1234");
  EXPECT_EQ(world.opened, (std::vector<std::string>{"https://corvane.example/device"}));
  EXPECT_LE(world.limits["enroll"], 10s);
  EXPECT_GT(world.limits["enroll"], 9s);

  // A "connecting" answer would normally set the plain connecting text; with a code pending the
  // tooltip must go on showing the code.
  statuses({answer("connecting")});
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
  // Connecting again must not bring the old code back, so the tooltip returns to the plain text.
  statuses({answer("connecting")});
  poller.poll(Context::background());
  EXPECT_EQ(tray.tooltip(), kTipTitle + "connecting" + kEllipsis);
}

TEST_F(TrayMenu, APollAskedBeforeAConnectClickKeepsItsCodeAndTooltip) {
  {
    std::lock_guard lock(world.mu);
    world.enroll = answer("connecting");
    world.enroll->UserCode = "WXYZ-1234";
    world.enroll->VerificationURI = "https://corvane.example/device";
  }
  // The status request goes out while the agent is still unenrolled; its
  // answer arrives only after the Connect click has had its code.
  std::mutex mu;
  std::condition_variable cv;
  bool asked = false, answerNow = false;
  // Copied before the swap, because the replacement forwards to it and would otherwise call
  // itself.
  const DialFunc fake = world.deps.dial;
  world.deps.dial = [&](const Context& ctx, std::string_view cmd) -> Result<ipcResponse> {
    // Only "status" is held back. The click's own request passes straight through, so it can
    // finish while the poll is still waiting.
    if (cmd == "status") {
      std::unique_lock lock(mu);
      asked = true;
      cv.notify_all();
      // Waiting releases mu, which lets the test see asked and later set answerNow.
      cv.wait(lock, [&] { return answerNow; });
    }
    return fake(ctx, cmd);
  };
  statuses({answer("unenrolled")});
  std::jthread poll([&] { poller.poll(Context::background()); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return asked; }));
  }
  // Runs strictly between the poll's question and its answer, which is the order under test.
  handleConnectClick(Context::background(), tray, state, world.deps);
  {
    std::lock_guard lock(mu);
    answerNow = true;
    cv.notify_all();
  }
  poll.join();
  const std::string withCode = kTipTitle + "enter code WXYZ-1234 at the page that just opened";
  // An "unenrolled" answer normally drops the code, as the test above shows. This one was asked
  // for before the click, so it must change neither code nor tooltip.
  EXPECT_EQ(state.getPendingUserCode(), "WXYZ-1234");
  EXPECT_EQ(tray.tooltip(), withCode);

  // The next poll sees the enrollment the click started.
  statuses({answer("connecting")});
  poller.poll(Context::background());
  EXPECT_EQ(tray.tooltip(), withCode);
}

TEST_F(TrayMenu, PollLoopWaitsAnIntervalBeforeItsFirstPollAndStopsWithItsContext) {
  world.deps.pollInterval = 40ms;
  auto [ctx, cancel] = withCancel(Context::background());
  const auto start = Clock::now();
  std::atomic<Clock::time_point> first{};
  std::atomic<int> polls{0};
  // Counts dials, not polls: one poll can make several, as the first success also asks for
  // "stats".
  world.deps.dial = [&](const Context&, std::string_view) -> Result<ipcResponse> {
    if (polls++ == 0) first = Clock::now();
    return answer("connected");
  };
  // The thread gets its own copy of the context; cancelling reaches the copy too.
  std::jthread loop([&, c = ctx] { trayPollLoop(c, poller, world.deps); });
  ASSERT_TRUE(eventually([&] { return polls >= 3; }));
  cancel();
  // A loop that ignored the cancelled context would hang here.
  loop.join();
  // start was taken before the thread began, so a loop that polled at once would fall short of the
  // interval.
  EXPECT_GE(first.load() - start, 40ms);
}

}  // namespace
}  // namespace tw
