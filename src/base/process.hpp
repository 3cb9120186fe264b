#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tw {

// The path of the running program's executable file, in UTF-8.
Result<std::string> executablePath();

// This process's ID.
long currentProcessId();

// Ends the process at once with the given exit status: no destructors, no
// waiting for other threads. For a process whose remaining work may hang
// forever and must not keep it alive.
[[noreturn]] void endProcessNow(int status);

// One argument as a Windows command line writes it, so that the C runtime's
// parser (CommandLineToArgvW) reads it back unchanged: quoted when it is
// empty or holds a blank, a tab or a double quote, with backslashes doubled
// only in front of a quote.
std::string quoteWindowsArg(std::string_view arg);

}  // namespace tw
