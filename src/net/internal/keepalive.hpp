#pragma once

#include <chrono>
#include <cstdint>

#include "base/error.hpp"
#include "net/websocket.hpp"

namespace tw::net {

// Turns on the kernel's watch of a connected TCP socket (a native handle:
// a file descriptor, or a Windows SOCKET): keep-alive probes after idle time
// without traffic, one every interval, the connection given up after count
// unanswered ones; and, where the system has it, a limit on how long sent
// data may stay unacknowledged, which covers a connection that is never
// idle because the agent's own pings keep it busy.
Error applyKeepAlive(std::uintptr_t socket, const KeepAlive& k);

}  // namespace tw::net
