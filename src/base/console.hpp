#pragma once

#include <memory>

#include "base/io.hpp"

namespace tw {

// The process's standard error and standard output as byte sinks. On a
// Windows console the UTF-8 text is shown through the console's wide API, so
// em dashes and other non-ASCII text display correctly; redirected to a file
// or pipe, the bytes go out unchanged. Each write reaches the output in one
// piece.
std::shared_ptr<Writer> stderrWriter();
std::shared_ptr<Writer> stdoutWriter();

}  // namespace tw
