/*
 * Compares an uptime reading with the one before it, so a sleep is reported once and gaps within
 * the threshold do not add up.
 */
#include "agent/relay/standby.hpp"

namespace tw {

StandbyDetector::StandbyDetector(UptimeFn uptime, Duration threshold)
    : uptime_(std::move(uptime)), threshold_(threshold) {}

std::optional<Duration> StandbyDetector::slept() {
  const UptimeReading now = uptime_();
  std::optional<UptimeReading> before = last_;
  last_ = now;
  if (!before) return std::nullopt;
  // Total up by 100 s and awake by 2 s means 98 s asleep.
  const Duration asleep = (now.total - before->total) - (now.awake - before->awake);
  if (asleep <= threshold_) return std::nullopt;
  return asleep;
}

}  // namespace tw
