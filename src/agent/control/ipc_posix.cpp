// The control pipe's POSIX counterpart: a Unix stream socket. The socket
// file's mode (0660) keeps other users out; the peer's credentials are
// checked as well, so a descriptor passed on or a mode loosened by hand
// does not open the agent to everyone: root, the agent's own user and
// members of the socket's group are served.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "agent/control/ipc.hpp"
#include "agent/core/identity.hpp"
#include "agent/core/logging.hpp"
#include "base/fd_posix.hpp"
#include "base/fs.hpp"
#include "base/syserror.hpp"

namespace tw {

namespace {

constexpr auto kBusyRetry = std::chrono::milliseconds(10);

Result<sockaddr_un> socketAddress(std::string_view path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return Unexpected(Error("control socket path must have 1 to " +
                            std::to_string(sizeof addr.sun_path - 1) +
                            " bytes: " + std::string(path)));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

Error connectTo(int fd, const sockaddr_un& addr) {
  while (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINTR) return errnoError(errno);
  }
  return {};
}

class SockConn final : public IpcConn {
 public:
  // With cancelOn, reads and writes fail once that context ends.
  SockConn(UniqueFd fd, const Context* cancelOn) : fd_(std::move(fd)) {
    // shutdown wakes a blocked recv or send at once and, unlike close,
    // cannot hit a descriptor number that was reused meanwhile.
    if (cancelOn) watch_ = onDone(*cancelOn, [fd = fd_.get()] { ::shutdown(fd, SHUT_RDWR); });
  }

  Result<std::size_t> read(std::span<char> buf) override {
    for (;;) {
      ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), 0);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return Unexpected(errnoError(errno));
    }
  }

  Error write(std::string_view data) override {
    while (!data.empty()) {
      // A client gone away must not end the agent with SIGPIPE.
      ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errnoError(errno);
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

 private:
  UniqueFd fd_;
  std::unique_ptr<ContextCallback> watch_;  // before fd_ goes
};

// Whether gid is among the peer's supplementary groups.
bool peerInGroup(int fd, uid_t uid, gid_t gid) {
  std::vector<gid_t> groups(64);
  for (;;) {
    socklen_t len = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) == 0) {
      groups.resize(len / sizeof(gid_t));
      return std::ranges::find(groups, gid) != groups.end();
    }
    if (errno == ERANGE && len / sizeof(gid_t) > groups.size()) {
      groups.resize(len / sizeof(gid_t));
      continue;
    }
    break;
  }
  // Kernels before 4.13: the groups the user database gives the peer's user.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) return false;
  int n = 64;
  groups.assign(static_cast<std::size_t>(n), 0);
  if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0) {
    groups.assign(static_cast<std::size_t>(n), 0);
    if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0) return false;
  }
  groups.resize(static_cast<std::size_t>(n));
  return std::ranges::find(groups, gid) != groups.end();
}

class SockListener final : public IpcListener {
 public:
  static Result<std::unique_ptr<SockListener>> create(std::string path);

  ~SockListener() override {
    // Remove the socket file only while it is still the one bound here.
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && st.st_ino == ino_ && st.st_dev == dev_) {
      ::unlink(path_.c_str());
    }
  }

  Result<std::unique_ptr<IpcConn>> accept(const Context& connCtx) override {
    for (;;) {
      if (closed_.load()) return Unexpected(Error("listener closed"));
      int c = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR) continue;
        if (closed_.load()) return Unexpected(Error("listener closed"));
        return Unexpected(errnoError(errno));
      }
      UniqueFd conn(c);
      if (admitted(conn.get())) return std::make_unique<SockConn>(std::move(conn), &connCtx);
    }
  }

  void close() override {
    closed_.store(true);
    ::shutdown(fd_.get(), SHUT_RDWR);  // wakes a pending accept
  }

 private:
  bool admitted(int fd) const {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
      logf("ipc: refused a connection: reading its credentials: {}", errnoError(errno).message());
      return false;
    }
    if (cred.uid == 0 || cred.uid == self_ || cred.gid == group_ ||
        peerInGroup(fd, cred.uid, group_)) {
      return true;
    }
    logf(
        "ipc: refused a connection from uid {} (not root, the agent's user or a member of group "
        "{})",
        cred.uid, group_);
    return false;
  }

  std::string path_;
  UniqueFd lock_;
  UniqueFd fd_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  gid_t group_ = 0;
  uid_t self_ = ::geteuid();
  std::atomic<bool> closed_{false};
};

Result<std::unique_ptr<SockListener>> SockListener::create(std::string path) {
  auto addr = socketAddress(path);
  if (!addr) return Unexpected(addr.error());
  if (Error e = makeDirs(dirName(path), 0755)) return Unexpected(e);

  auto l = std::make_unique<SockListener>();
  l->path_ = std::move(path);
  const std::string& p = l->path_;

  // One server per socket, as the first pipe instance is exclusive: the
  // lock is held for the listener's life, and a second agent fails here
  // instead of taking the name from the first.
  const std::string lockPath = p + ".lock";
  l->lock_.reset(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!l->lock_) return Unexpected(pathError("open", lockPath, errnoError(errno)));
  if (::flock(l->lock_.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return Unexpected(Error(p + ": another agent serves this socket"));
    return Unexpected(pathError("lock", lockPath, errnoError(errno)));
  }

  // What stands at the path now is left by a crashed run, unless something
  // outside the lock answers on it.
  struct stat st {};
  if (::lstat(p.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return Unexpected(Error(p + ": exists and is not a socket"));
    UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!probe) return Unexpected(wrap("socket", errnoError(errno)));
    // A full backlog (EAGAIN) is a live server too.
    if (Error e = connectTo(probe.get(), *addr); !e || e.code() == EAGAIN) {
      return Unexpected(Error(p + ": another program answers on this socket"));
    }
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) {
      return Unexpected(pathError("remove stale socket", p, errnoError(errno)));
    }
  } else if (errno != ENOENT) {
    return Unexpected(pathError("stat", p, errnoError(errno)));
  }

  l->fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!l->fd_) return Unexpected(wrap("socket", errnoError(errno)));
  if (::bind(l->fd_.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    return Unexpected(pathError("bind", p, errnoError(errno)));
  }
  // Before listen nobody can connect, so the mode is in place before the
  // first client can come.
  if (::chmod(p.c_str(), 0660) != 0 || ::lstat(p.c_str(), &st) != 0) {
    Error e = pathError("chmod", p, errnoError(errno));
    ::unlink(p.c_str());
    return Unexpected(e);
  }
  l->dev_ = st.st_dev;
  l->ino_ = st.st_ino;
  l->group_ = st.st_gid;
  if (::listen(l->fd_.get(), SOMAXCONN) != 0)
    return Unexpected(pathError("listen", p, errnoError(errno)));
  return l;
}

}  // namespace

std::string controlAddressFor(const std::optional<std::string>& configuredSocket) {
  return configuredSocket.value_or(std::string(identity::kDefaultControlSocket));
}

Error startIPCServer(const Context& ctx, agentStatus& status, std::string_view address) {
  auto listener = SockListener::create(std::string(address));
  if (!listener) return listener.error();
  return serveIPC(ctx, **listener, status);
}

Result<std::unique_ptr<IpcConn>> connectIPC(const Context& ctx, std::string_view address) {
  auto addr = socketAddress(address);
  if (!addr) return Unexpected(addr.error());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return Unexpected(wrap("socket", errnoError(errno)));
  for (;;) {
    Error e = connectTo(fd.get(), *addr);
    if (!e) break;
    // A full backlog is the socket's "all instances busy".
    if (e.code() != EAGAIN) return Unexpected(pathError("connect", address, e));
    if (!ctx.sleepFor(kBusyRetry)) return Unexpected(pathError("connect", address, ctx.err()));
  }
  // Connected, the exchange has no time limit of its own.
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return Unexpected(wrap("fcntl", errnoError(errno)));
  }
  return std::make_unique<SockConn>(std::move(fd), nullptr);
}

}  // namespace tw
