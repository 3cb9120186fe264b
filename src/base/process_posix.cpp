#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

#include "base/process.hpp"
#include "base/syserror.hpp"

namespace tw {

Result<std::string> executablePath() {
  std::string buf(PATH_MAX, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return Unexpected(wrap("executable path", errnoError(errno)));
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

long currentProcessId() { return static_cast<long>(::getpid()); }

void endProcessNow(int status) { ::_exit(status); }

}  // namespace tw
