#include <unistd.h>

#include <cerrno>

#include "base/console.hpp"
#include "base/fd_posix.hpp"
#include "base/syserror.hpp"

namespace tw {

namespace {
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Error write(std::string_view data) override { return writeAll(fd_, data); }

 private:
  int fd_;
};
}  // namespace

namespace {
class FdReader final : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  Result<std::size_t> read(std::span<char> buf) override {
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return Unexpected(errnoError(errno));
    }
  }

 private:
  int fd_;
};
}  // namespace

std::shared_ptr<Reader> stdinReader() {
  static auto r = std::make_shared<FdReader>(STDIN_FILENO);
  return r;
}

std::shared_ptr<Writer> stderrWriter() {
  static auto w = std::make_shared<FdWriter>(STDERR_FILENO);
  return w;
}

std::shared_ptr<Writer> stdoutWriter() {
  static auto w = std::make_shared<FdWriter>(STDOUT_FILENO);
  return w;
}

}  // namespace tw
