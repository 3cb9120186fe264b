#include <unistd.h>

#include <cerrno>

#include "base/console.hpp"
#include "base/syserror.hpp"

namespace tw {

namespace {
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Error write(std::string_view data) override {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return errnoError(errno);
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

 private:
  int fd_;
};
}  // namespace

std::shared_ptr<Writer> stderrWriter() {
  static auto w = std::make_shared<FdWriter>(STDERR_FILENO);
  return w;
}

std::shared_ptr<Writer> stdoutWriter() {
  static auto w = std::make_shared<FdWriter>(STDOUT_FILENO);
  return w;
}

}  // namespace tw
