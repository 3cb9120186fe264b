#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/appendfile.hpp"
#include "base/fd_posix.hpp"
#include "base/internal/append_file.hpp"
#include "base/syserror.hpp"

namespace tw::appendfile {

namespace {

class AppendWriter final : public Writer {
 public:
  explicit AppendWriter(UniqueFd fd) : fd_(std::move(fd)) {}
  Error write(std::string_view data) override { return writeAll(fd_.get(), data); }

 private:
  UniqueFd fd_;
};

}  // namespace

Result<Opened> open(std::string_view path, unsigned mode) {
  std::string p(path);
  UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, mode));
  if (!fd) return Unexpected(pathError("open", path, errnoError(errno)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Unexpected(pathError("stat", path, errnoError(errno)));
  return Opened{std::make_shared<AppendWriter>(std::move(fd)), static_cast<std::uint64_t>(st.st_size)};
}

bool exists(std::string_view path) {
  struct stat st {};
  return ::lstat(std::string(path).c_str(), &st) == 0;
}

Error rename(std::string_view from, std::string_view to) {
  std::string f(from);
  if (::rename(f.c_str(), std::string(to).c_str()) != 0) {
    return pathError("rename", f + " " + std::string(to), errnoError(errno));
  }
  return {};
}

Error remove(std::string_view path) {
  if (::unlink(std::string(path).c_str()) != 0) return pathError("remove", path, errnoError(errno));
  return {};
}

}  // namespace tw::appendfile
