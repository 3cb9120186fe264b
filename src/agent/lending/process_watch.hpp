#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

// Watching for the owner's own programs (a game, a streaming program): while
// one of them runs the GPU is the owner's, and lending waits until none has
// run for a while.
namespace tw {

// The programs of a setting such as "game.exe, obs64.exe": the items between
// commas, trimmed, empty ones dropped, in the setting's order. A program is
// named by its executable's file name, ".exe" included on Windows.
std::vector<std::string> parseProgramList(std::string_view setting);

// The names the running processes go by, one or more a process, in no
// particular order.
// - Windows: each process's executable file name ("game.exe"), from a
//   snapshot of the system's processes, which shows every session's when the
//   agent runs as LocalSystem.
// - Linux: each process's comm and the file name in its argv[0] (after the
//   last '/' or '\'). comm keeps only the first 15 bytes of a longer name,
//   so argv[0] is what matches one; a Windows program under Wine has its
//   Windows path there. /proc/PID/exe is not read: the kernel keeps it from
//   other users' processes unless the reader is privileged. Where /proc is
//   mounted with hidepid, only the agent's own user's processes are seen.
Result<std::vector<std::string>> runningProcessNames();

// The form in which program names compare: on Windows, whose file names
// ignore letter case, folded to one case; elsewhere the name as it is.
std::string programNameKey(std::string_view name);

// The first of programs (in the list's order, spelt as the list spells it)
// that is among the running names; nullopt when none runs.
std::optional<std::string> firstRunning(const std::vector<std::string>& programs,
                                        const std::vector<std::string>& running);

// A change between busy (one of the owner's programs runs) and clear.
struct ProgramEvent {
  bool busy = false;
  // Busy: the program found. Clear: the program that was running last.
  std::string program;
};

// Turns scans into changes, with a hold-off: busy at the first scan that
// finds a program; clear only at a scan when none has been found for
// resumeAfter, counted from the first scan that found none, so the owner's
// program was seen gone for the whole delay. A failed scan saw nothing:
// it restarts that count. Starts clear.
class ProgramHoldOff {
 public:
  explicit ProgramHoldOff(Duration resumeAfter) : resumeAfter_(resumeAfter) {}

  // A scan at now that found running (nullopt: none).
  std::optional<ProgramEvent> observe(Clock::time_point now,
                                      const std::optional<std::string>& running);
  // A scan at now that failed.
  void failed();
  bool busy() const noexcept { return busy_; }
  // The program last found running.
  const std::string& program() const noexcept { return program_; }

 private:
  Duration resumeAfter_;
  bool busy_ = false;
  std::string program_;
  std::optional<Clock::time_point> goneSince_;
};

struct ProgramWatchOptions {
  std::vector<std::string> programs;
  Duration interval = std::chrono::seconds(2);
  Duration resumeAfter = std::chrono::seconds(60);
  // What a scan lists; tests give a scripted list.
  std::function<Result<std::vector<std::string>>()> listProcesses = runningProcessNames;
  // The clock and the wait between scans: by default the steady clock and
  // the context's own wait, which returns false once the context ends.
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  std::function<bool(const Context&, Clock::time_point)> sleepUntil =
      [](const Context& ctx, Clock::time_point t) { return ctx.sleepUntil(t); };
};

// Scans every interval until ctx ends, handing each change to onChange on
// this thread. Nothing is reported while the state stays clear. A failed
// scan is logged once, until one succeeds again. With no programs to watch
// it returns at once.
void watchPrograms(const Context& ctx, const ProgramWatchOptions& options,
                   const std::function<void(const ProgramEvent&)>& onChange);

}  // namespace tw
