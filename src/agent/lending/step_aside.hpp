#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/core/status.hpp"
#include "agent/lending/process_watch.hpp"
#include "base/context.hpp"

// The agent stepping aside while its owner uses the GPU: one of the owner's
// listed programs runs, or a user's session reports a full-screen
// application in front (the tray asks the shell); serving comes back once
// neither has been seen for the resume delay. Separate from the user's own
// Pause: the tracker keeps the two apart, and serving needs both clear.
namespace tw {

// The reason shown while a full-screen application keeps the agent aside.
inline constexpr std::string_view kFullScreenReason = "a full-screen application";
// Trays report a full-screen application with each status poll (every 2 s);
// a report counts for this long.
inline constexpr auto kFullScreenReportLasts = std::chrono::seconds(5);

struct StepAsideOptions {
  std::vector<std::string> programs;
  Duration resumeAfter = std::chrono::seconds(60);
  Duration interval = std::chrono::seconds(2);
  std::function<Result<std::vector<std::string>>()> listProcesses = runningProcessNames;
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
};

class StepAside {
 public:
  StepAside(statusTracker& tracker, StepAsideOptions options);

  // A user's session reports a full-screen application: the agent steps
  // aside at once. Safe from any thread.
  void fullScreenSeen();

  // Looks every interval until ctx ends: the programs (when any are
  // listed) and how long ago a full-screen application was reported.
  void run(const Context& ctx);

  // One look.
  void check();

 private:
  // Brings the tracker in line with the two watches; mu_ is held.
  void apply();

  statusTracker& tracker_;
  const StepAsideOptions options_;
  std::mutex mu_;
  ProgramHoldOff programs_;
  ProgramHoldOff fullScreen_;
  std::optional<Clock::time_point> lastReport_;
  bool scanFailing_ = false;
  std::string applied_;  // the reason the tracker was given; empty: serving
};

}  // namespace tw
