#include "agent/lending/process_watch.hpp"

#include <unordered_set>

#include "agent/core/logging.hpp"
#include "base/text.hpp"

namespace tw {

std::vector<std::string> parseProgramList(std::string_view setting) {
  std::vector<std::string> programs;
  while (true) {
    std::size_t comma = setting.find(',');
    std::string_view item = trimSpace(setting.substr(0, comma));
    if (!item.empty()) programs.emplace_back(item);
    if (comma == std::string_view::npos) break;
    setting.remove_prefix(comma + 1);
  }
  return programs;
}

std::optional<std::string> firstRunning(const std::vector<std::string>& programs,
                                        const std::vector<std::string>& running) {
  if (programs.empty()) return std::nullopt;
  std::unordered_set<std::string> keys;
  keys.reserve(running.size());
  for (const auto& name : running) keys.insert(programNameKey(name));
  for (const auto& program : programs) {
    if (keys.contains(programNameKey(program))) return program;
  }
  return std::nullopt;
}

std::optional<ProgramEvent> ProgramHoldOff::observe(Clock::time_point now,
                                                    const std::optional<std::string>& running) {
  if (running) {
    goneSince_.reset();
    program_ = *running;
    if (busy_) return std::nullopt;
    busy_ = true;
    return ProgramEvent{.busy = true, .program = program_};
  }
  if (!busy_) return std::nullopt;
  if (!goneSince_) goneSince_ = now;
  if (now - *goneSince_ < resumeAfter_) return std::nullopt;
  busy_ = false;
  goneSince_.reset();
  return ProgramEvent{.busy = false, .program = program_};
}

void ProgramHoldOff::failed() { goneSince_.reset(); }

void watchPrograms(const Context& ctx, const ProgramWatchOptions& options,
                   const std::function<void(const ProgramEvent&)>& onChange) {
  if (options.programs.empty()) return;
  ProgramHoldOff holdOff(options.resumeAfter);
  bool failing = false;
  Clock::time_point next = options.now();
  while (!ctx.done()) {
    const Clock::time_point now = options.now();
    auto running = options.listProcesses();
    if (!running) {
      if (!failing) logf("watching for programs: {}", running.error().message());
      failing = true;
      holdOff.failed();
    } else {
      if (failing) logMessage("watching for programs: the process list reads again");
      failing = false;
      if (auto event = holdOff.observe(now, firstRunning(options.programs, *running))) {
        onChange(*event);
      }
    }
    // Scans keep to their ticks; one that took longer than a tick moves the
    // next one on rather than scanning twice in a row.
    next += options.interval;
    if (const Clock::time_point after = options.now(); next <= after) {
      next = after + options.interval;
    }
    if (!options.sleepUntil(ctx, next)) return;
  }
}

}  // namespace tw
