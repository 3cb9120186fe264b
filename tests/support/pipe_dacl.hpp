#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tw::testing {

// The access list of the named pipe called name, read through a client
// connection, as SDDL text ("D:P(A;;FA;;;IU)..."). Windows only.
Result<std::string> pipeDaclSDDL(std::string_view name);

}  // namespace tw::testing
