#include <sys/random.h>

#include <cerrno>

#include "base/random.hpp"
#include "base/syserror.hpp"

namespace tw {

Result<std::string> randomBytes(std::size_t n) {
  std::string out(n, '\0');
  std::size_t done = 0;
  // Blocks only until the kernel's pool is first seeded; large requests may
  // come back in parts.
  while (done < n) {
    ssize_t got = ::getrandom(out.data() + done, n - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Unexpected(wrap("getrandom", errnoError(errno)));
    }
    done += static_cast<std::size_t>(got);
  }
  return out;
}

}  // namespace tw
