#include "base/syserror_windows.hpp"
#include "net/internal/socket_error.hpp"

namespace tw::net {

Error socketError(int code) { return win32Error(static_cast<unsigned long>(code)); }

}  // namespace tw::net
