#pragma once

#include <string>
#include <vector>

namespace tw::testing {

// The helper's platform commands; -1 when args name none of them.
int platformCommand(const std::vector<std::string>& args);

}  // namespace tw::testing
