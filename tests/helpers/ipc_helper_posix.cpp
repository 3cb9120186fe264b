#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "helpers/ipc_helper.hpp"

namespace tw::testing {

namespace {

// Stands in for systemd's end of the notification socket.
int notifyListen(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return 1;
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  ::unlink(path.c_str());
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::fprintf(stderr, "notify-listen: %s\n", std::strerror(errno));
    return 1;
  }
  std::printf("listening\n");
  std::fflush(stdout);
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    // One datagram may hold several lines; each is printed as it came.
    std::fwrite(buf, 1, static_cast<std::size_t>(n), stdout);
    if (n == 0 || buf[n - 1] != '\n') std::fputc('\n', stdout);
    std::fflush(stdout);
  }
}

}  // namespace

int platformCommand(const std::vector<std::string>& args) {
  if (args.size() == 2 && args[0] == "notify-listen") return notifyListen(args[1]);
  return -1;
}

}  // namespace tw::testing
