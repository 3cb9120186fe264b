#include "base/syserror_windows.hpp"
#include "net/http.hpp"
#include "net/internal/socket_error.hpp"

namespace tw::net {

// WSAECONNREFUSED.
constexpr long kWsaConnRefused = 10061;

Error socketError(int code) { return win32Error(static_cast<unsigned long>(code)); }

bool isConnectionRefused(const Error& err) {
  auto code = codeOf(err, ErrorDomain::win32);
  return code && *code == kWsaConnRefused;
}

}  // namespace tw::net
