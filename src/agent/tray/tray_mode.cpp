/*
 * Takes the tray mode from its start to its exit status. runTrayMode checks the platform and
 * builds the real dependencies, then runTray moves the log to a file, runs the UI loop and has
 * trayOnReady started in a task from the loop's ready callback. When the UI loop returns, the
 * tasks are cancelled and waited for only briefly. Tray and state live in runTray's frame and the
 * tasks use them by reference, so the group is declared last and destroyed first.
 */
#include "agent/tray/tray_mode.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "agent/core/identity.hpp"
#include "agent/core/logging.hpp"
#include "agent/tray/models_menu.hpp"
#include "agent/tray/systray.hpp"
#include "agent/tray/tray_model.hpp"
#include "agent/tray/tray_platform.hpp"
#include "agent/tray/tray_promote.hpp"
#include "agent/tray/tray_view.hpp"
#include "base/appendfile.hpp"
#include "base/console.hpp"
#include "base/env.hpp"
#include "base/fs.hpp"
#include "base/process.hpp"
#include "base/taskgroup.hpp"
#include "version.hpp"

namespace tw {

namespace {

using namespace std::chrono_literals;

// Reports success for what it drops, so the tray can run without a log file.
class DiscardWriter final : public Writer {
 public:
  Error write(std::string_view) override { return {}; }
};

// Tasks cancelled at Quit end within moments, except one stuck in a pipe
// exchange, which has no time limit once connected.
bool waitIdle(const TaskGroup& tasks, std::chrono::nanoseconds limit) {
  const auto until = Clock::now() + limit;
  while (tasks.running() > 0) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

}  // namespace

std::string trayLogPath() {
  const std::string root = getEnv("LOCALAPPDATA").value_or(tempDir());
  const std::string dir = joinPath(root, identity::kTrayLogDirName);
  if (makeDirs(dir, 0700)) return joinPath(tempDir(), identity::kTrayFallbackLog);
  return joinPath(dir, identity::kTrayLogFile);
}

void detachConsole(const TrayDeps& deps) {
  if (auto out = openRotatingAppend(trayLogPath(), 0600, {kTrayLogMaxBytes, 1})) {
    setLogOutput(*out);
  } else {
    setLogOutput(std::make_shared<DiscardWriter>());
  }
  // Let go only now, with the log output already moved to the file or the DiscardWriter.
  if (deps.detachFromConsole) deps.detachFromConsole();
  logf("tray {} started (pid {})", version, currentProcessId());
}

Error runTray(const TrayDeps& deps) {
  detachConsole(deps);
  // In this order: the tasks use the tray and the state, and go first.
  Systray tray;
  TrayState state;
  TaskGroup tasks(Context::background());
  Error uiErr = deps.runUI(tray, [&] {
    Error e = tasks.spawn([&](const Context& ctx) { trayOnReady(ctx, tray, state, tasks, deps); });
    if (e) {
      logf("tray: {}", e.message());
      // No task means no menu and nothing to click, so the UI loop is ended here.
      tray.quit();
    }
  });
  if (uiErr) logf("tray: {}", uiErr.message());
  tray.quit();
  // The wait below only counts running tasks; it is this call that asks them to end.
  tasks.cancel();
  if (!waitIdle(tasks, deps.quitGrace)) {
    logMessage("tray: quitting without waiting for requests still in progress");
    if (deps.abandon) deps.abandon();
  }
  return uiErr;
}

TrayDeps defaultTrayDeps(DialFunc dial, StatsDialFunc dialStats,
                         const Result<std::string>& ollamaBase) {
  TrayDeps d;
  d.dial = std::move(dial);
  d.dialStats = std::move(dialStats);
  d.fullScreenInFront = fullScreenAppInFront;
  if (ollamaBase) {
    d.listInstalled = [base = *ollamaBase](const Context& ctx) {
      return refreshInstalledModels(ctx, base);
    };
  } else {
    // The flag is shared by copies of this function, so a refused address is logged once and not
    // at each refresh.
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

int runTrayMode(DialFunc dial, StatsDialFunc dialStats, const Result<std::string>& ollamaBase) {
  if (Error e = systraySupported()) {
    (void)stderrWriter()->write("-tray: " + e.message() + "\n");
    return 2;
  }
  // Goes to standard error while the console is still attached: runTray lets go of it early on.
  if (!ollamaBase) (void)stderrWriter()->write("-tray: " + ollamaBase.error().message() + "\n");
  return runTray(defaultTrayDeps(std::move(dial), std::move(dialStats), ollamaBase)) ? 1 : 0;
}

}  // namespace tw
