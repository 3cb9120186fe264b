#pragma once

#include "base/error.hpp"

namespace tw {

// A Win32 error code (GetLastError, or a returned status) as an error whose
// text is FormatMessageW's, in UTF-8.
Error win32Error(unsigned long code);

// The calling thread's last Win32 error.
Error lastWin32Error();

}  // namespace tw
