#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/appendfile.hpp"
#include "base/fd_posix.hpp"
#include "base/syserror.hpp"

namespace tw {

namespace {

class AppendWriter final : public Writer {
 public:
  explicit AppendWriter(UniqueFd fd) : fd_(std::move(fd)) {}
  Error write(std::string_view data) override { return writeAll(fd_.get(), data); }

 private:
  UniqueFd fd_;
};

}  // namespace

Result<std::shared_ptr<Writer>> openAppend(std::string_view path, unsigned mode) {
  std::string p(path);
  UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, mode));
  if (!fd) return Unexpected(pathError("open", path, errnoError(errno)));
  return std::make_shared<AppendWriter>(std::move(fd));
}

}  // namespace tw
