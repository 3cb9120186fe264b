/*
 * Runs the notification-area icon from start to exit and keeps it in step with the agent.
 * runTrayMode checks the platform and fills a TrayDeps, and runTray gives the UI loop a ready step
 * that spawns trayOnReady as a task. That task builds the menu, spawns the status poll and then
 * turns most clicks into tasks that send commands to the agent. The poll and the Connect action
 * meet in TrayState, which holds the enrollment code under a mutex. The tray, the state and the
 * deps are passed by reference, so they must outlive the tasks.
 */
#include "agent/tray/tray.hpp"

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <thread>

#include "agent/core/identity.hpp"
#include "agent/core/logging.hpp"
#include "agent/core/paths.hpp"
#include "agent/tray/tray_platform.hpp"
#include "agent/tray/tray_promote.hpp"
#include "base/appendfile.hpp"
#include "base/console.hpp"
#include "base/env.hpp"
#include "base/fs.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "version.hpp"

namespace tw {

namespace {

using namespace std::chrono_literals;

// Connection limits of the pipe commands.
constexpr auto kStatusDial = 3s;
constexpr auto kEnrollDial = 10s;
constexpr auto kCommandDial = 5s;

// Successful polls between two looks at the installed models.
constexpr int kPollsPerModelRefresh = 5;

// Reports success for what it drops, so logging goes on without errors when no log file can be
// opened.
class DiscardWriter final : public Writer {
 public:
  Error write(std::string_view) override { return {}; }
};

void spawnOrLog(TaskGroup& tasks, TaskGroup::Task fn) {
  if (Error e = tasks.spawn(std::move(fn))) logf("tray: {}", e.message());
}

// Tasks cancelled at Quit end within moments, except one stuck in a pipe
// exchange, which has no time limit once connected.
bool waitIdle(const TaskGroup& tasks, std::chrono::nanoseconds limit) {
  const auto until = Clock::now() + limit;
  // The count is read before the clock, so an idle group gives true even when the limit is zero.
  while (tasks.running() > 0) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

}  // namespace

std::string titled(std::string_view rest) {
  std::string out(identity::kTrayTitle);
  out += " \xe2\x80\x94 ";
  out += rest;
  return out;
}

std::string agentLogPath() { return dataPath(identity::kLogFileName); }

void TrayState::setPendingUserCode(std::string code) {
  std::lock_guard lock(mu);
  pendingUserCode = std::move(code);
}

std::string TrayState::getPendingUserCode() const {
  std::lock_guard lock(mu);
  return pendingUserCode;
}

std::string enterCodeTooltip(std::string_view code) {
  return titled("enter code " + std::string(code) + " at the page that just opened");
}

// The branches change only what differs from TrayDisplay's defaults: Pause shown, Connect enabled,
// the code dropped. For example, connecting with the code AB12 gives the enter-code tooltip,
// Connect disabled and the code kept; connected gives the GPU text and the defaults.
TrayDisplay displayFor(const ipcResponse& status, std::string_view pendingCode) {
  TrayDisplay d;
  const std::string& state = status.State;
  if (state == kStateError) {
    d.tooltip = titled("error: " + status.Error);
  } else if (state == kStatePaused) {
    d.tooltip = titled("paused");
    d.pauseShown = false;
  } else if (state == kStateConnected) {
    d.tooltip = titled("connected (" + status.GPU + ")");
  } else if (state == kStateConnecting) {
    d.tooltip =
        pendingCode.empty() ? titled("connecting\xe2\x80\xa6") : enterCodeTooltip(pendingCode);
    d.connectEnabled = false;
    d.keepPendingCode = true;
  } else {
    d.tooltip = titled("not connected");
  }
  return d;
}

void TrayPoller::poll(const Context& ctx) {
  auto [dialCtx, release] = withTimeout(ctx, kStatusDial);
  Result<ipcResponse> status = deps.dial(dialCtx, "status");
  release();
  if (!status) {
    // Everything else keeps its last state until the agent answers again.
    tray.setTooltip(kTipUnreachable);
    // Leaving here also keeps sinceModels as it was: only answered polls count towards the next
    // model refresh.
    return;
  }
  // The count starts at 5, so the first answered poll makes it 6 and refreshes; after the reset,
  // four polls pass and the fifth refreshes again, about every 10 seconds at the default 2-second
  // interval.
  if (++sinceModels >= kPollsPerModelRefresh) {
    InstalledModels installed = deps.listInstalled(ctx);
    entries.slots.render(installed.names, status->Models, installed.answered);
    tray.setTitle(entries.models,
                  modelsMenuTitle(installed.names, status->Models, installed.answered));
    sinceModels = 0;
  }
  // Only a "connecting" display shows the code, and only it keeps it.
  const TrayDisplay d = displayFor(*status, state.getPendingUserCode());
  // Cleared only after displayFor has read it. A code left here would come back in the tooltip at
  // the next enrollment's connecting state.
  if (!d.keepPendingCode) state.setPendingUserCode("");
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
  tray.setTooltip(d.tooltip);
}

// With an interval of 2 s and a last tick at 10 s, a call at 11 s gives a poll at 12 s. A call at
// 17 s gives a poll at once with tick 16 s, since 7 / 2 truncates to 3 whole intervals, and the
// poll after it falls due at 18 s. The interval is a divisor here and must be above zero.
PollSchedule nextPoll(Clock::time_point last, Clock::time_point now,
                      std::chrono::nanoseconds interval) {
  const Clock::time_point next = last + interval;
  if (now < next) return {next, next};
  // Late: run at once, taking the latest tick that has passed; the ones
  // before it are dropped.
  return {now, last + ((now - last) / interval) * interval};
}

void trayPollLoop(const Context& ctx, TrayPoller& poller, const TrayDeps& deps) {
  Clock::time_point last = Clock::now();
  for (;;) {
    const PollSchedule s = nextPoll(last, Clock::now(), deps.pollInterval);
    if (!ctx.sleepUntil(s.at)) return;
    // Keeps the tick, not the time the poll really ran, so delays do not shift the later polls off
    // their grid.
    last = s.tick;
    poller.poll(ctx);
  }
}

void handleConnectClick(const Context& ctx, Systray& tray, TrayState& state, const TrayDeps& deps) {
  auto [dialCtx, release] = withTimeout(ctx, kEnrollDial);
  Result<ipcResponse> r = deps.dial(dialCtx, "enroll");
  release();
  if (!r) {
    logf("enroll request failed: {}", r.error().message());
    tray.setTooltip(kTipCouldNotReach);
    return;
  }
  if (r->State == kStateError) {
    tray.setTooltip(titled("enroll failed: " + r->Error));
    return;
  }
  // Stored before the tooltip is set, so a poll that finds the agent connecting in between shows
  // this code too, and not the plain connecting text.
  state.setPendingUserCode(r->UserCode);
  tray.setTooltip(enterCodeTooltip(r->UserCode));
  openWebPage(deps, r->VerificationURI);
}

void dialIPCFireAndForget(const Context& ctx, const TrayDeps& deps, std::string_view cmd) {
  auto [dialCtx, release] = withTimeout(ctx, kCommandDial);
  Result<ipcResponse> r = deps.dial(dialCtx, cmd);
  release();
  // The answer is not looked at: the next poll shows what changed.
  if (!r) logf("{} request failed: {}", cmd, r.error().message());
}

void openPath(const TrayDeps& deps, std::string_view path) {
  if (Error e = deps.shellOpen(path)) logf("could not open {}: {}", quote(path), e.message());
}

Error checkWebAddress(std::string_view url) {
  const std::size_t sep = url.find("://");
  std::string scheme(url.substr(0, sep == std::string_view::npos ? 0 : sep));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // This must come before the substr below: without a separator sep is npos, and sep + 3 would
  // wrap round to 2.
  if (sep == std::string_view::npos || (scheme != "http" && scheme != "https")) {
    return Error("not an absolute http or https URL");
  }
  const std::string_view rest = url.substr(sep + 3);
  // The host runs up to the first slash, question mark or hash, or to the end. For a rest of
  // "host/a" that is "host"; three slashes after the scheme's colon leave it empty, and the URL is
  // refused.
  if (rest.substr(0, rest.find_first_of("/?#")).empty()) return Error("no host in URL");
  for (char c : url) {
    const auto u = static_cast<unsigned char>(c);
    // Never part of a URL, and each could end the argument on a command
    // line or start another.
    if (u <= 0x20 || u == 0x7F || c == '"') return Error("invalid character in URL");
  }
  return {};
}

void openWebPage(const TrayDeps& deps, std::string_view url) {
  // The address comes from a remote service: the shell would open a local
  // path, or another scheme's handler, just as readily as a web page.
  if (Error e = checkWebAddress(url)) {
    logf("could not open {}: {}", quote(url), e.message());
    return;
  }
  openPath(deps, url);
}

void startPullConsole(const Context& ctx, const TrayDeps& deps) {
  Result<std::string> exe = deps.executablePath();
  if (!exe) {
    logf("could not locate the agent executable: {}", exe.error().message());
    return;
  }
  if (Error e = deps.startPullWindow(ctx, *exe)) {
    logf("could not open the pull window: {}", e.message());
    return;
  }
  logMessage("opened a pull window");
}

std::string trayLogPath() {
  const std::string root = getEnv("LOCALAPPDATA").value_or(tempDir());
  const std::string dir = joinPath(root, identity::kTrayLogDirName);
  if (makeDirs(dir, 0700)) return joinPath(tempDir(), identity::kTrayFallbackLog);
  return joinPath(dir, identity::kTrayLogFile);
}

// The log output moves first, so that what is logged from then on does not need the console being
// let go; the start line comes last and lands in the new output.
void detachConsole(const TrayDeps& deps) {
  if (auto out = openAppend(trayLogPath(), 0600)) {
    setLogOutput(*out);
  } else {
    setLogOutput(std::make_shared<DiscardWriter>());
  }
  if (deps.detachFromConsole) deps.detachFromConsole();
  logf("tray {} started (pid {})", version, currentProcessId());
}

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
  e.openLogs = tray.addItem("Open logs", "Open the agent's log file");
  e.quit = tray.addItem("Quit", "Exit the tray helper (the service keeps running)");
  return e;
}

void trayOnReady(const Context& ctx, Systray& tray, TrayState& state, TaskGroup& tasks,
                 const TrayDeps& deps) {
  if (Error err = tray.setIcon(deps.icon)) logf("tray: {}", err.message());
  tray.setTooltip(kTipStarting);
  if (deps.promoteIcon) spawnOrLog(tasks, deps.promoteIcon);

  // Shared with the poll task, which may outlive this step by a moment.
  auto shared = std::make_shared<TrayEntries>(createTrayMenu(tray, tasks, deps));
  const TrayEntries& e = *shared;

  // Copying shared keeps the entries alive for the poller, which holds them by reference; tray,
  // state and deps belong to the callers and must outlive the task.
  spawnOrLog(tasks, [shared, &tray, &state, &deps](const Context& c) {
    TrayPoller poller(tray, *shared, state, deps);
    trayPollLoop(c, poller, deps);
  });

  // Models is left out because it only opens its submenu; the model slots have click receivers of
  // their own.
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
      // cmd is copied into the task because the string ends with this pass of the loop, perhaps
      // before the task runs.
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

Error runTray(const TrayDeps& deps) {
  detachConsole(deps);
  // In this order: the tasks use the tray and the state, and go first.
  Systray tray;
  TrayState state;
  TaskGroup tasks(Context::background());
  Error uiErr = deps.runUI(tray, [&] {
    // Spawned rather than called, since trayOnReady stays in its click loop until Quit and would
    // hold up the UI loop.
    Error e = tasks.spawn([&](const Context& ctx) { trayOnReady(ctx, tray, state, tasks, deps); });
    if (e) {
      logf("tray: {}", e.message());
      // Without the ready step there is no menu and so no Quit entry: the tray has to be closed
      // from here.
      tray.quit();
    }
  });
  if (uiErr) logf("tray: {}", uiErr.message());
  tray.quit();
  // Cancelling comes before the wait: the poll loop ends only with its context, and would
  // otherwise use up the whole grace period.
  tasks.cancel();
  if (!waitIdle(tasks, deps.quitGrace)) {
    logMessage("tray: quitting without waiting for requests still in progress");
    if (deps.abandon) deps.abandon();
  }
  return uiErr;
}

TrayDeps defaultTrayDeps(DialFunc dial, const Result<std::string>& ollamaBase) {
  TrayDeps d;
  d.dial = std::move(dial);
  if (ollamaBase) {
    d.listInstalled = [base = *ollamaBase](const Context& ctx) {
      return refreshInstalledModels(ctx, base);
    };
  } else {
    // A once_flag cannot be copied but a std::function's target must be, hence the shared pointer;
    // copies of the deps share it, and the reason is logged once, not at every refresh.
    d.listInstalled = [err = ollamaBase.error(),
                       said = std::make_shared<std::once_flag>()](const Context&) {
      std::call_once(*said, [&] { logf("tray: ollama: {}", err.message()); });
      return InstalledModels{};
    };
  }
  d.shellOpen = shellOpen;
  d.executablePath = executablePath;
  d.startPullWindow = startPullWindow;
  d.promoteIcon = [](const Context& ctx) { promoteTrayIcon(ctx); };
  d.runUI = runSystray;
  d.detachFromConsole = detachFromConsole;
  d.icon = std::string(trayIconBytes());
  d.abandon = [] { endProcessNow(0); };
  return d;
}

int runTrayMode(DialFunc dial, const Result<std::string>& ollamaBase) {
  if (Error e = systraySupported()) {
    (void)stderrWriter()->write("-tray: " + e.message() + "\n");
    return 2;
  }
  // Written before runTray, which lets go of the console.
  if (!ollamaBase) (void)stderrWriter()->write("-tray: " + ollamaBase.error().message() + "\n");
  return runTray(defaultTrayDeps(std::move(dial), ollamaBase)) ? 1 : 0;
}

}  // namespace tw
