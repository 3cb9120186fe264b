#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <thread>

#include "agent/control/ipc.hpp"
#include "base/fd_posix.hpp"
#include "support/env_guard.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tw {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

struct QuietStatus final : agentStatus {
  void Pause() override {}
  void Reconnect() override {}
  void Resume() override {}
  Result<EnrollStart> StartEnroll() override { return Unexpected(Error("no")); }
  ipcResponse Status() const override { return {"connected"}; }
};

// A server on its own thread, stopped and joined when the object goes.
class Server {
 public:
  explicit Server(std::string address) : address_(std::move(address)) {
    auto [c, cancel] = withCancel(Context::background());
    ctx_ = c;
    stop_ = cancel;
    done_ =
        std::async(std::launch::async, [this] { return startIPCServer(ctx_, status_, address_); });
  }
  ~Server() { (void)stop(); }

  // True once a client gets an answer; false when the server gave up.
  bool ready() {
    for (int i = 0; i < 1000; ++i) {
      if (done_.wait_for(0s) == std::future_status::ready) return false;
      if (dialIPC(Context::background(), address_, "status")) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  Error stop() {
    if (!done_.valid()) return {};
    stop_();
    if (done_.wait_for(30s) != std::future_status::ready) std::abort();
    return done_.get();
  }

 private:
  std::string address_;
  QuietStatus status_;
  Context ctx_;
  CancelFunc stop_;
  std::future<Error> done_;
};

sockaddr_un unixAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

// A socket bound at path; listening or not.
UniqueFd boundSocket(const std::string& path, bool listening) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un addr = unixAddress(path);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
  if (listening && ::listen(fd.get(), 4) != 0) return {};
  return fd;
}

TEST(ControlSocket, AddressFromTheSettingsOrTheDefault) {
  EXPECT_EQ(controlAddressFor(std::nullopt), "/run/tarnwick/agent.sock");
  EXPECT_EQ(controlAddressFor("/tmp/x/agent.sock"), "/tmp/x/agent.sock");
}

TEST(ControlSocket, ModeIsGroupOnlyAndTheFileGoesWithTheServer) {
  TempDir dir;
  const std::string path = dir.join("run/agent.sock");  // the folder is made
  {
    Server server(path);
    ASSERT_TRUE(server.ready());
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_FALSE(server.stop());
  }
  struct stat st {};
  EXPECT_NE(::lstat(path.c_str(), &st), 0) << "the socket file outlived its server";
}

TEST(ControlSocket, AStaleSocketIsReplaced) {
  TempDir dir;
  const std::string path = dir.join("agent.sock");
  // A crashed run leaves its socket file, with nobody listening on it.
  ASSERT_TRUE(boundSocket(path, /*listening=*/false));
  Server server(path);
  EXPECT_TRUE(server.ready());
}

TEST(ControlSocket, WhatIsInTheWayMakesStartupFail) {
  struct Case {
    std::string name;
    std::function<UniqueFd(const std::string&)> arrange;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"another agent", {}, ": another agent serves this socket"},
      {"another program listening",
       [](const std::string& p) { return boundSocket(p, /*listening=*/true); },
       ": another program answers on this socket"},
      {"a plain file",
       [](const std::string& p) {
         testing::writeText(p, "keep me");
         return UniqueFd();
       },
       ": exists and is not a socket"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = dir.join("agent.sock");
    std::unique_ptr<Server> first;
    UniqueFd held;
    if (c.arrange) {
      held = c.arrange(path);
    } else {
      first = std::make_unique<Server>(path);
      ASSERT_TRUE(first->ready()) << c.name;
    }
    auto [ctx, cancel] = withCancel(Context::background());
    QuietStatus status;
    auto second =
        std::async(std::launch::async, [&, c = ctx] { return startIPCServer(c, status, path); });
    if (second.wait_for(30s) != std::future_status::ready) {
      cancel();
      FAIL() << c.name << ": a second server started serving";
    }
    Error e = second.get();
    EXPECT_EQ(e.message(), path + c.error) << c.name;
    // What was there is left alone.
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << c.name;
    if (first) {
      EXPECT_TRUE(dialIPC(Context::background(), path, "status")) << c.name;
    }
  }
  TempDir dir;
  auto [ctx, cancel] = withCancel(Context::background());
  QuietStatus status;
  Error e = startIPCServer(ctx, status, dir.path() + "/" + std::string(120, 's'));
  EXPECT_NE(e.message().find("control socket path must have 1 to 107 bytes"), std::string::npos)
      << e.message();
}

// Runs one client in a child process with the given identity and says
// what it got: 0 an answer, 1 the connection closed unanswered, 2 no
// connection, 3 the identity could not be taken.
int clientAs(const std::string& path, uid_t uid, gid_t gid, std::vector<gid_t> groups) {
  const sockaddr_un addr = unixAddress(path);
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only system calls from here: the parent has other threads.
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(gid) != 0 ||
        ::setuid(uid) != 0) {
      ::_exit(3);
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      ::_exit(2);
    }
    static const char request[] = "{\"cmd\":\"status\"}\n";
    // A refused client may find the socket closed before it writes: that is
    // a refusal too, not a death by SIGPIPE.
    if (::send(fd, request, sizeof request - 1, MSG_NOSIGNAL) < 0) ::_exit(1);
    char buf[256];
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::_exit(n > 0 ? 0 : 1);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(ControlSocket, OnlyRootTheAgentsUserAndTheSocketsGroupAreServed) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to run clients as other users (runs as uid " << ::geteuid() << ")";
  }
  constexpr uid_t kOther = 65534;  // nobody
  constexpr gid_t kOtherGroup = 65534;
  constexpr gid_t kSocketGroup = 44321;
  TempDir dir;
  // A set-group-ID folder gives the socket its group, as a packaged
  // runtime folder does.
  const std::string run = dir.join("run");
  ASSERT_EQ(::mkdir(run.c_str(), 0755), 0);
  ASSERT_EQ(::chown(run.c_str(), 0, kSocketGroup), 0);
  ASSERT_EQ(::chmod(run.c_str(), 02755), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string path = run + "/agent.sock";
  testing::LogCapture log;
  Server server(path);
  ASSERT_TRUE(server.ready());
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  ASSERT_EQ(st.st_gid, kSocketGroup);
  // The file's mode keeps the others out before they reach the agent.
  EXPECT_EQ(clientAs(path, kOther, kOtherGroup, {}), 2);
  // With the mode loosened, the credential check still does.
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  struct Case {
    std::string who;
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
    int result;
  };
  const std::vector<Case> cases = {
      {"another user", kOther, kOtherGroup, {}, 1},
      {"another user whose group is the socket's", kOther, kSocketGroup, {}, 0},
      {"another user with the socket's group among others",
       kOther,
       kOtherGroup,
       {kOtherGroup, kSocketGroup},
       0},
      {"root", 0, 0, {}, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clientAs(path, c.uid, c.gid, c.groups), c.result) << c.who;
  }
  EXPECT_EQ(log.count("ipc: refused a connection from uid 65534 (not root, the agent's user or a "
                      "member of group 44321)"),
            1u);
}

}  // namespace
}  // namespace tw
