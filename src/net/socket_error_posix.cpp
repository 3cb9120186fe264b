#include "base/syserror.hpp"
#include "net/internal/socket_error.hpp"

namespace tw::net {

Error socketError(int code) { return errnoError(code); }

}  // namespace tw::net
