#pragma once

#include "agent/tray/models_menu.hpp"
#include "agent/tray/systray.hpp"
#include "agent/tray/tray_deps.hpp"
#include "agent/tray/tray_model.hpp"
#include "base/context.hpp"
#include "base/taskgroup.hpp"

// The tray as the user sees it: the menu, the display of each status poll
// on the icon and the entries, and the ready step that puts them up and
// hands the clicks to their actions.
namespace tw {

// The menu entries that the status poll changes.
struct TrayEntries {
  TrayItem connect = 0, pause = 0, resume = 0, models = 0;
  TrayItem refresh = 0, pull = 0, served = 0, openLogs = 0, quit = 0;
  modelSlots slots;
};

// Creates the whole menu in its order, with the model slots and their click
// receivers (in tasks).
TrayEntries createTrayMenu(Systray& tray, TaskGroup& tasks, const TrayDeps& deps);

// Shows d: the tooltip, Pause or Resume, and whether Connect is enabled,
// each as far as d changes it.
void applyDisplay(Systray& tray, const TrayEntries& entries, const TrayDisplay& d);

// The status poll, one poll at a time: the caller (trayPollLoop, a test)
// supplies the ticks. While a full-screen application is in front, the
// poll's request is "fullscreen", which tells the agent so and answers as
// "status" does. With the models it looks at what the agent has lent.
class TrayPoller {
 public:
  TrayPoller(Systray& tray, const TrayEntries& entries, TrayState& state, const TrayDeps& deps)
      : tray(tray), entries(entries), state(state), deps(deps) {}
  void poll(const Context& ctx);

 private:
  bool fullScreenInFront();
  void refreshServed(const Context& ctx);

  Systray& tray;
  const TrayEntries& entries;
  TrayState& state;
  const TrayDeps& deps;
  ModelRefreshCadence modelRefresh;
  bool fullScreenFailureLogged = false;
};

// Polls every deps.pollInterval, the first time one interval after the
// start, until ctx ends.
void trayPollLoop(const Context& ctx, TrayPoller& poller, const TrayDeps& deps);

// The ready step: icon, menu, the poll, then the click loop until Quit.
void trayOnReady(const Context& ctx, Systray& tray, TrayState& state, TaskGroup& tasks,
                 const TrayDeps& deps);

}  // namespace tw
