#pragma once

#include <string>
#include <string_view>

#include "agent/core/status.hpp"
#include "base/error.hpp"

namespace tw {

// The status snapshot as the control pipe carries it:
// {"state":...,"gpu":...,"models":[...],"error":...,"verification_uri":...,"user_code":...}
// compact, HTML-safe escaped, no line end; every member but "state" left
// out when empty, and the members added later after them.
std::string encodeIpcResponse(const ipcResponse& r);
Result<ipcResponse> decodeIpcResponse(std::string_view text);

// What was lent, as the pipe's "stats" answers it:
// {"since":...,"sessions":...,"served":...,"refused":...,"failed":...,
// "canceled":...,"chunks":...,"bytes":...,"models":[{"model":...,
// "served":...}],"connected_s":...}, compact, no line end.
std::string encodeRelayStats(const RelayStatsSnapshot& s);
Result<RelayStatsSnapshot> decodeRelayStats(std::string_view text);

}  // namespace tw
