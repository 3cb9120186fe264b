#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "base/context.hpp"
#include "base/uptime.hpp"

namespace tw {

// Below this, a difference between the two uptimes is the clocks' own
// granularity, not sleep.
inline constexpr auto kStandbyThreshold = std::chrono::seconds(5);

// Notices that the machine slept (standby, hibernation) between two looks:
// the time since start grew by more than the awake time did. Portable, and
// it needs no power notification: a service, a console agent and a Linux
// box notice alike.
class StandbyDetector {
 public:
  using UptimeFn = std::function<UptimeReading()>;

  explicit StandbyDetector(UptimeFn uptime = readUptime, Duration threshold = kStandbyThreshold);

  // How long the machine slept since the previous look, when it did; the
  // first look only takes a reading.
  std::optional<Duration> slept();

 private:
  UptimeFn uptime_;
  Duration threshold_;
  std::optional<UptimeReading> last_;
};

}  // namespace tw
