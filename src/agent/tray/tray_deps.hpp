#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "agent/control/ipc.hpp"
#include "agent/tray/models_menu.hpp"
#include "agent/tray/systray.hpp"
#include "base/context.hpp"
#include "base/error.hpp"

// The tray helper: a per-user notification-area icon that shows the agent's
// state, and a menu that drives the agent over its control pipe.
namespace tw {

// Everything the tray reaches outside itself. defaultTrayDeps
// (tray_mode.hpp) gives the real ones; tests put stand-ins in their place.
struct TrayDeps {
  DialFunc dial;
  // The pipe's "stats": what the agent has lent; an agent that predates it
  // fails.
  StatsDialFunc dialStats;
  // Whether a full-screen application (a game, a presentation) is in front
  // on this desktop (fullScreenAppInFront); a failure counts as no.
  std::function<Result<bool>()> fullScreenInFront;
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

}  // namespace tw
