#pragma once

#include <string>
#include <string_view>

#include "agent/core/status.hpp"
#include "base/error.hpp"

namespace tw {

// The status snapshot as the control pipe carries it:
// {"state":...,"gpu":...,"models":[...],"error":...,"verification_uri":...,"user_code":...}
// compact, HTML-safe escaped, no line end; every member but "state" left
// out when empty.
std::string encodeIpcResponse(const ipcResponse& r);
Result<ipcResponse> decodeIpcResponse(std::string_view text);

}  // namespace tw
