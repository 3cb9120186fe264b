/*
 * Sets the TCP keep-alive options on a socket one after another through a helper that turns a
 * failed setsockopt into an error naming the option.
 */
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

#include "base/syserror.hpp"
#include "net/internal/keepalive.hpp"

namespace tw::net {

namespace {

Error setInt(int fd, int level, int name, int value, const char* what) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0) {
    return wrap(what, errnoError(errno));
  }
  return {};
}

}  // namespace

// The first failure returns at once, and the options set before it stay in force.
Error applyKeepAlive(std::uintptr_t socket, const KeepAlive& k) {
  const int fd = static_cast<int>(socket);
  if (Error e = setInt(fd, SOL_SOCKET, SO_KEEPALIVE, 1, "SO_KEEPALIVE")) return e;
  if (Error e = setInt(fd, IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(k.idle.count()),
                       "TCP_KEEPIDLE")) {
    return e;
  }
  if (Error e = setInt(fd, IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(k.interval.count()),
                       "TCP_KEEPINTVL")) {
    return e;
  }
  if (Error e = setInt(fd, IPPROTO_TCP, TCP_KEEPCNT, k.count, "TCP_KEEPCNT")) return e;
  // Unlike the idle time and interval above, which the kernel reads in seconds, this limit is in
  // milliseconds: 30 s becomes 30000.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(k.unacknowledged);
  return setInt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(ms.count()),
                "TCP_USER_TIMEOUT");
}

}  // namespace tw::net
