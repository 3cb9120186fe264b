#include <time.h>

#include "base/uptime.hpp"

namespace tw {

namespace {

Duration read(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace

// CLOCK_MONOTONIC does not advance while the system is suspended;
// CLOCK_BOOTTIME does.
UptimeReading readUptime() { return {read(CLOCK_MONOTONIC), read(CLOCK_BOOTTIME)}; }

}  // namespace tw
