#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd_posix.hpp"
#include "base/syserror.hpp"
#include "support/child_process.hpp"

extern char** environ;

namespace tw::testing {

namespace {

class PosixChild final : public ChildProcess {
 public:
  PosixChild(pid_t pid, UniqueFd input) : pid_(pid), input_(std::move(input)) {}
  ~PosixChild() override { kill(); }
  void kill() override {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    input_.reset();
  }

 private:
  pid_t pid_;
  UniqueFd input_;
};

}  // namespace

Result<std::unique_ptr<ChildProcess>> ChildProcess::start(const std::string& path,
                                                          const std::vector<std::string>& args) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Unexpected(errnoError(errno));
  UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, readEnd.get(), 0);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int r = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (r != 0) return Unexpected(pathError("start", path, errnoError(r)));
  return std::unique_ptr<ChildProcess>(new PosixChild(pid, std::move(writeEnd)));
}

}  // namespace tw::testing
