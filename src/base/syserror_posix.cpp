#include <cstring>

#include "base/syserror.hpp"

namespace tw {

Error errnoError(int errnoValue) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(errnoValue, buf, sizeof buf);
  return Error(text, ErrorDomain::posix, errnoValue);
}

}  // namespace tw
