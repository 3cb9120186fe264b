#pragma once

#include "base/context.hpp"

namespace tw {

// Two readings of the time since the system started: one that stands still
// while the machine sleeps (standby, hibernation) and one that does not.
// Their difference grows by the time slept.
struct UptimeReading {
  Duration awake{0};
  Duration total{0};
};

UptimeReading readUptime();

}  // namespace tw
