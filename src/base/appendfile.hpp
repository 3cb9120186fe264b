#pragma once

#include <memory>
#include <string_view>

#include "base/error.hpp"
#include "base/io.hpp"

namespace tw {

// Opens path for appending, creating it with the POSIX permission set mode
// when missing (ignored on Windows, where the file inherits its folder's
// access list); never truncates. Each write lands whole at the end of the
// file, after whatever other writers appended meanwhile. The file stays
// open as long as the writer lives; others may read, append to, rename or
// delete it meanwhile.
Result<std::shared_ptr<Writer>> openAppend(std::string_view path, unsigned mode);

}  // namespace tw
