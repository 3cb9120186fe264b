#include "agent/tray/tray_view.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/core/logging.hpp"
#include "agent/tray/tray_actions.hpp"

namespace tw {

namespace {

using namespace std::chrono_literals;

// The status command's connection limit.
constexpr auto kStatusDial = 3s;

void spawnOrLog(TaskGroup& tasks, TaskGroup::Task fn) {
  if (Error e = tasks.spawn(std::move(fn))) logf("tray: {}", e.message());
}

}  // namespace

TrayEntries createTrayMenu(Systray& tray, TaskGroup& tasks, const TrayDeps& deps) {
  TrayEntries e;
  e.connect =
      tray.addItem("Connect to Corvane\xe2\x80\xa6", "Link this machine to your Corvane workspace");
  e.pause = tray.addItem("Pause", "Stop serving inference requests");
  e.resume = tray.addItem("Resume", "Resume serving inference requests");
  tray.hide(e.resume);
  e.models = tray.addItem("Models", "Models this machine has, and what it is serving");
  e.slots = newModelSlots(tray, e.models, tasks,
                          [&deps](const Context& c) { dialIPCFireAndForget(c, deps, "refresh"); });
  e.pull =
      tray.addSubItem(e.models, "\xef\xbc\x8b  Pull a model\xe2\x80\xa6",
                      "Download a model into Ollama, then serve it (opens a window with progress)");
  e.refresh = tray.addSubItem(
      e.models, "\xe2\x9f\xb3  Refresh list",
      "Re-detect installed models (briefly reconnects; cancels any request in flight)");
  tray.addSeparator();
  // Below the actions, beside the other look back (the logs): it comes and
  // goes with the agent, and the entries above keep their places meanwhile.
  e.served = tray.addItem("", "What this machine has lent to Corvane since the agent started");
  tray.disable(e.served);
  tray.hide(e.served);
  e.openLogs = tray.addItem("Open logs", "Open the agent's log file");
  e.quit = tray.addItem("Quit", "Exit the tray helper (the service keeps running)");
  return e;
}

void applyDisplay(Systray& tray, const TrayEntries& entries, const TrayDisplay& d) {
  if (d.changesEntries) {
    if (d.pauseShown) {
      tray.hide(entries.resume);
      tray.show(entries.pause);
    } else {
      tray.hide(entries.pause);
      tray.show(entries.resume);
    }
    if (d.connectEnabled) {
      tray.enable(entries.connect);
    } else {
      tray.disable(entries.connect);
    }
  }
  if (d.changesTooltip) tray.setTooltip(d.tooltip);
}

bool TrayPoller::fullScreenInFront() {
  if (!deps.fullScreenInFront) return false;
  Result<bool> inFront = deps.fullScreenInFront();
  if (inFront) return *inFront;
  // It fails alike at every poll (a shell without the call): once is news.
  if (!fullScreenFailureLogged) {
    logf("tray: cannot tell whether a full-screen application is in front: {}",
         inFront.error().message());
    fullScreenFailureLogged = true;
  }
  return false;
}

void TrayPoller::refreshServed(const Context& ctx) {
  Result<RelayStatsSnapshot> stats = Unexpected(Error("no stats"));
  if (deps.dialStats) {
    auto [dialCtx, release] = withTimeout(ctx, kStatusDial);
    stats = deps.dialStats(dialCtx);
    release();
  }
  // An agent that predates "stats" fails it at every look, and a negative
  // count is no count: neither says anything worth a line.
  if (!stats || stats->Served < 0) {
    tray.hide(entries.served);
    return;
  }
  tray.setTitle(entries.served, servedEntryTitle(*stats, std::chrono::system_clock::now()));
  tray.show(entries.served);
}

void TrayPoller::poll(const Context& ctx) {
  // Taken before the request goes out: a Connect click answered meanwhile
  // is newer than whatever this poll hears.
  const std::uint64_t asked = state.generation();
  const std::string_view cmd = fullScreenInFront() ? "fullscreen" : "status";
  auto [dialCtx, release] = withTimeout(ctx, kStatusDial);
  Result<ipcResponse> status = deps.dial(dialCtx, cmd);
  release();
  if (status && modelRefresh.dueAfterSuccess()) {
    InstalledModels installed = deps.listInstalled(ctx);
    entries.slots.render(installed.names, status->Models, installed.answered);
    tray.setTitle(entries.models,
                  modelsMenuTitle(installed.names, status->Models, installed.answered));
    refreshServed(ctx);
  } else if (!status) {
    // With no agent there is nothing it has lent; the next one counts anew.
    tray.hide(entries.served);
  }
  state.settlePoll(status, asked, [&](const TrayDisplay& d) { applyDisplay(tray, entries, d); });
}

void trayPollLoop(const Context& ctx, TrayPoller& poller, const TrayDeps& deps) {
  Clock::time_point last = Clock::now();
  for (;;) {
    const PollSchedule s = nextPoll(last, Clock::now(), deps.pollInterval);
    if (!ctx.sleepUntil(s.at)) return;
    last = s.tick;
    poller.poll(ctx);
  }
}

void trayOnReady(const Context& ctx, Systray& tray, TrayState& state, TaskGroup& tasks,
                 const TrayDeps& deps) {
  if (Error err = tray.setIcon(deps.icon)) logf("tray: {}", err.message());
  tray.setTooltip(kTipStarting);
  if (deps.promoteIcon) spawnOrLog(tasks, deps.promoteIcon);

  // Shared with the poll task, which may outlive this step by a moment.
  auto shared = std::make_shared<TrayEntries>(createTrayMenu(tray, tasks, deps));
  const TrayEntries& e = *shared;

  spawnOrLog(tasks, [shared, &tray, &state, &deps](const Context& c) {
    TrayPoller poller(tray, *shared, state, deps);
    trayPollLoop(c, poller, deps);
  });

  const TrayItem clickable[] = {e.connect, e.pause,    e.resume, e.refresh,
                                e.pull,    e.openLogs, e.quit};
  for (;;) {
    const std::optional<TrayItem> clicked = tray.waitClick(ctx, clickable);
    if (!clicked) return;
    const TrayItem c = *clicked;
    if (c == e.connect) {
      spawnOrLog(tasks, [&](const Context& t) { handleConnectClick(t, tray, state, deps); });
    } else if (c == e.pause || c == e.resume || c == e.refresh) {
      const std::string cmd = c == e.pause ? "pause" : c == e.resume ? "resume" : "refresh";
      spawnOrLog(tasks, [&deps, cmd](const Context& t) { dialIPCFireAndForget(t, deps, cmd); });
    } else if (c == e.pull) {
      spawnOrLog(tasks, [&deps](const Context& t) { startPullConsole(t, deps); });
    } else if (c == e.openLogs) {
      openPath(deps, agentLogPath());
    } else if (c == e.quit) {
      tray.quit();
      return;
    }
  }
}

}  // namespace tw
