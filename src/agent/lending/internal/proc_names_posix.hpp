#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tw {

// The names of the processes under a proc file system's root (each numeric
// folder's comm, and the file name in its argv[0] when that differs); the
// tests point it at a made-up tree. A process that ends while it is read,
// or whose files cannot be read, is passed over; only a root that cannot be
// listed is an error.
Result<std::vector<std::string>> processNamesIn(const std::string& procRoot);

}  // namespace tw
