#include <cerrno>

#include "base/syserror.hpp"
#include "net/http.hpp"
#include "net/internal/socket_error.hpp"

namespace tw::net {

Error socketError(int code) { return errnoError(code); }

bool isConnectionRefused(const Error& err) {
  auto code = codeOf(err, ErrorDomain::posix);
  return code && *code == ECONNREFUSED;
}

}  // namespace tw::net
