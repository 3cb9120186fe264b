#pragma once

#include "base/error.hpp"

namespace tw::net {

// A socket call's error number as the system words it: errno on POSIX, a
// Winsock (Win32) code on Windows.
Error socketError(int code);

}  // namespace tw::net
