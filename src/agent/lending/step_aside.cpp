#include "agent/lending/step_aside.hpp"

#include "agent/core/logging.hpp"
#include "base/text.hpp"

namespace tw {

StepAside::StepAside(statusTracker& tracker, StepAsideOptions options)
    : tracker_(tracker),
      options_(std::move(options)),
      programs_(options_.resumeAfter),
      fullScreen_(options_.resumeAfter) {}

void StepAside::fullScreenSeen() {
  std::lock_guard lock(mu_);
  const Clock::time_point now = options_.now();
  lastReport_ = now;
  (void)fullScreen_.observe(now, std::string(kFullScreenReason));
  apply();
}

void StepAside::run(const Context& ctx) {
  Clock::time_point next = options_.now();
  for (;;) {
    check();
    next += options_.interval;
    if (!ctx.sleepUntil(next)) return;
  }
}

void StepAside::check() {
  // The scan runs outside the lock: a report from the pipe need not wait
  // for it.
  std::optional<Result<std::vector<std::string>>> scanned;
  if (!options_.programs.empty()) scanned = options_.listProcesses();

  std::lock_guard lock(mu_);
  const Clock::time_point now = options_.now();
  if (scanned) {
    if (*scanned) {
      scanFailing_ = false;
      (void)programs_.observe(now, firstRunning(options_.programs, **scanned));
    } else {
      if (!scanFailing_) logf("watching for programs: {}", scanned->error().message());
      scanFailing_ = true;
      programs_.failed();
    }
  }
  const bool reported = lastReport_ && now - *lastReport_ <= kFullScreenReportLasts;
  (void)fullScreen_.observe(now,
                            reported ? std::optional<std::string>(kFullScreenReason) : std::nullopt);
  apply();
}

void StepAside::apply() {
  std::string reason;
  if (programs_.busy()) {
    reason = programs_.program();
  } else if (fullScreen_.busy()) {
    reason = kFullScreenReason;
  }
  if (reason == applied_) return;
  const std::string before = std::exchange(applied_, reason);
  // The tracker first, then the line: whoever reads the line and asks for
  // the status finds it already changed.
  if (reason.empty()) {
    tracker_.autoResume();
    const std::string gone = before == kFullScreenReason ? "no full-screen application"
                                                         : before + " has not run";
    logf("{} for {} \xe2\x80\x94 serving again", gone,
         formatDuration(std::chrono::duration_cast<std::chrono::seconds>(options_.resumeAfter)));
    return;
  }
  tracker_.autoPause(reason);
  logf(
      "stepping aside while {} runs \xe2\x80\x94 new requests are refused, and the session closes "
      "once those in flight are done",
      reason);
}

}  // namespace tw
