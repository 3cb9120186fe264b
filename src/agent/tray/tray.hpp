#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "agent/control/ipc.hpp"
#include "agent/core/status.hpp"
#include "agent/tray/models_menu.hpp"
#include "agent/tray/systray.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/taskgroup.hpp"

// The tray helper: a per-user notification-area icon that shows the agent's
// state, and a menu that drives the agent over its control pipe.
namespace tw {

// Everything the tray reaches outside itself. defaultTrayDeps gives the real
// ones; tests put stand-ins in their place.
struct TrayDeps {
  DialFunc dial;
  // The installed models (refreshInstalledModels).
  std::function<InstalledModels(const Context&)> listInstalled;
  // Starts the shell's handler for a file or page (rundll32).
  std::function<Error(std::string_view)> shellOpen;
  std::function<Result<std::string>()> executablePath;
  // Opens the pull console for the executable at the given path.
  std::function<Error(const Context&, std::string_view)> startPullWindow;
  std::function<void(const Context&)> promoteIcon;
  // Shows the tray and runs its message loop until Quit (runSystray).
  std::function<Error(Systray&, const std::function<void()>&)> runUI;
  std::function<void()> detachFromConsole;
  std::string icon;  // an ICO file
  // Ends the process when tasks are still running a while after Quit.
  std::function<void()> abandon;

  std::chrono::nanoseconds pollInterval = std::chrono::seconds(2);
  std::chrono::nanoseconds quitGrace = std::chrono::milliseconds(500);
};

// ollamaBase is Ollama's address, or why OLLAMA_HOST was refused (the
// models menu then shows Ollama as not answering, and the log says why).
TrayDeps defaultTrayDeps(DialFunc dial, const Result<std::string>& ollamaBase);

// The tray's title and the rest, as the icon's tooltip shows it:
// "<title> — <rest>".
std::string titled(std::string_view rest);

// Texts of the icon's tooltip.
inline const std::string kTipStarting = titled("starting\xe2\x80\xa6");
inline const std::string kTipUnreachable = titled("service unreachable");
inline const std::string kTipCouldNotReach = titled("could not reach the service");

// The agent's log, which Open logs opens.
std::string agentLogPath();

// The code the user was asked to enter during an enrollment, shared by the
// Connect action and the status poll.
class TrayState {
 public:
  void setPendingUserCode(std::string code);
  std::string getPendingUserCode() const;

 private:
  mutable std::mutex mu;
  std::string pendingUserCode;
};

// What one successful status poll shows.
struct TrayDisplay {
  std::string tooltip;
  bool pauseShown = true;  // Resume is shown when Pause is not
  bool connectEnabled = true;
  bool keepPendingCode = false;
};

// The display for a status answer; pendingCode is the code waiting for the
// user, if any.
TrayDisplay displayFor(const ipcResponse& status, std::string_view pendingCode);

// The tooltip right after a successful Connect action, and while polls report
// "connecting" with that code pending.
std::string enterCodeTooltip(std::string_view code);

// The menu entries that the status poll changes.
struct TrayEntries {
  TrayItem connect = 0, pause = 0, resume = 0, models = 0;
  TrayItem refresh = 0, pull = 0, openLogs = 0, quit = 0;
  modelSlots slots;
};

// The status poll, one poll at a time: the caller (trayPollLoop, a test)
// supplies the ticks.
class TrayPoller {
 public:
  TrayPoller(Systray& tray, const TrayEntries& entries, TrayState& state, const TrayDeps& deps)
      : tray(tray), entries(entries), state(state), deps(deps) {}
  void poll(const Context& ctx);

 private:
  Systray& tray;
  const TrayEntries& entries;
  TrayState& state;
  const TrayDeps& deps;
  // Successful polls since the models were last asked for; at 5 they are
  // asked for, so the first success asks at once.
  int sinceModels = 5;
};

// When the next poll of a loop that polls every interval runs, given the
// tick its last poll took (last) and the time now: at the next tick, or at
// once when that has passed, the ticks missed meanwhile not made up. The
// tick that poll takes comes with it.
struct PollSchedule {
  Clock::time_point at;
  Clock::time_point tick;
};
PollSchedule nextPoll(Clock::time_point last, Clock::time_point now,
                      std::chrono::nanoseconds interval);

// Polls every deps.pollInterval, the first time one interval after the
// start, until ctx ends.
void trayPollLoop(const Context& ctx, TrayPoller& poller, const TrayDeps& deps);

// The Connect action: asks the agent to start an enrollment and opens its
// page.
void handleConnectClick(const Context& ctx, Systray& tray, TrayState& state, const TrayDeps& deps);
// Sends cmd and looks at nothing but a failure, which is logged.
void dialIPCFireAndForget(const Context& ctx, const TrayDeps& deps, std::string_view cmd);
// Has the shell open path with the user's handler for it.
void openPath(const TrayDeps& deps, std::string_view path);
// The same for a page the agent named, which is opened only when it is an
// absolute http or https URL.
void openWebPage(const TrayDeps& deps, std::string_view url);
// No error when url is an absolute http or https URL that a command line
// carries as one argument.
Error checkWebAddress(std::string_view url);

// Opens the Models submenu's pull console (logging what happened).
void startPullConsole(const Context& ctx, const TrayDeps& deps);

// Where the tray logs: "tray.log" in the folder "Tarnwick" under
// LOCALAPPDATA (or the temporary folder), else "tarnwick-tray.log" in the
// temporary folder.
std::string trayLogPath();
// Sends the log to trayLogPath (or nowhere), lets go of the console and logs
// the start.
void detachConsole(const TrayDeps& deps);

// Creates the whole menu in its order, with the model slots and their click
// receivers (in tasks).
TrayEntries createTrayMenu(Systray& tray, TaskGroup& tasks, const TrayDeps& deps);

// The ready step: icon, menu, the poll, then the click loop until Quit.
void trayOnReady(const Context& ctx, Systray& tray, TrayState& state, TaskGroup& tasks,
                 const TrayDeps& deps);

// The whole tray mode; returns after Quit, or with the error that kept the
// notification area from showing.
Error runTray(const TrayDeps& deps);

// "-tray": runs the tray with the real dependencies, dial and Ollama's
// address; the exit status. Where there is no notification area it says so
// on standard error and returns 2. A refused OLLAMA_HOST is said on
// standard error too, and the tray runs without Ollama.
int runTrayMode(DialFunc dial, const Result<std::string>& ollamaBase);

}  // namespace tw
