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

// The process's standard input as UTF-8 bytes. From a Windows console the
// typed text is read through the console's wide API, so it arrives as UTF-8
// whatever the console's code page; redirected, the bytes come unchanged.
std::shared_ptr<Reader> stdinReader();

}  // namespace tw
