#include <windows.h>

#include "base/uptime.hpp"

namespace tw {

// The unbiased interrupt time leaves out the time spent in sleep and
// hibernation (100 ns units); the tick count does not (milliseconds).
UptimeReading readUptime() {
  ULONGLONG unbiased = 0;
  QueryUnbiasedInterruptTime(&unbiased);
  const ULONGLONG ticks = GetTickCount64();
  return {std::chrono::nanoseconds(unbiased * 100), std::chrono::milliseconds(ticks)};
}

}  // namespace tw
