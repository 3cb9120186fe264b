#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "base/fs.hpp"
#include "base/random.hpp"
#include "base/syserror.hpp"
#include "base/text.hpp"

namespace tw {

namespace {

Error pathErrno(std::string_view op, std::string_view path) {
  return pathError(op, path, errnoError(errno));
}

// Closes on every way out; close errors of a read-only descriptor mean
// nothing, and a writer checks its fsync instead.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<std::string> readFile(std::string_view path) {
  std::string p(path);
  Fd f{::open(p.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return Unexpected(pathErrno("open", path));
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unexpected(pathErrno("read", path));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Error writeNewFile(std::string_view path, std::string_view data, unsigned mode) {
  std::string p(path);
  Fd f{::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
              static_cast<mode_t>(mode))};
  if (f.fd < 0) return pathErrno("open", path);
  // The umask may have taken bits away; the caller's mode is what it asked.
  if (::fchmod(f.fd, static_cast<mode_t>(mode)) != 0) return pathErrno("chmod", path);
  while (!data.empty()) {
    ssize_t n = ::write(f.fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return pathErrno("write", path);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  // A file put in place by a rename must not turn up empty after a crash.
  if (::fsync(f.fd) != 0) return pathErrno("sync", path);
  int fd = f.fd;
  f.fd = -1;
  if (::close(fd) != 0) return pathErrno("close", path);
  return {};
}

Error makeDir(std::string_view path, unsigned mode) {
  if (::mkdir(std::string(path).c_str(), static_cast<mode_t>(mode)) != 0) {
    return pathErrno("mkdir", path);
  }
  return {};
}

Error renameReplace(std::string_view from, std::string_view to) {
  std::string f(from), t(to);
  if (::rename(f.c_str(), t.c_str()) != 0) {
    return pathErrno("rename", f + " " + t);
  }
  // The rename itself lives in the folder: sync it as Windows' write-through
  // move does. Only on a best-effort basis: the new file is already in place
  // and visible, and reporting a failure now would make the caller believe
  // the old one still is.
  std::string dir = dirName(to);
  Fd d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (d.fd >= 0) ::fsync(d.fd);
  return {};
}

Error removeFile(std::string_view path) {
  if (::unlink(std::string(path).c_str()) != 0) return pathErrno("remove", path);
  return {};
}

Error NewFile::write(std::string_view data) {
  if (handle_ < 0) return pathError("write", path_, errnoError(EBADF));
  int fd = static_cast<int>(handle_);
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return pathErrno("write", path_);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Error NewFile::sync() {
  if (handle_ < 0) return pathError("sync", path_, errnoError(EBADF));
  if (::fsync(static_cast<int>(handle_)) != 0) return pathErrno("sync", path_);
  return {};
}

Error NewFile::close() {
  if (handle_ < 0) return {};
  int fd = static_cast<int>(handle_);
  handle_ = -1;
  if (::close(fd) != 0) return pathErrno("close", path_);
  return {};
}

Result<std::unique_ptr<NewFile>> createTemp(std::string_view dir, std::string_view prefix,
                                            unsigned mode) {
  for (int attempt = 0;; ++attempt) {
    auto random = randomBytes(8);
    if (!random) return Unexpected(random.error());
    std::string path = joinPath(dir, std::string(prefix) + hexEncode(*random));
    // O_EXCL also refuses a link in the name's place, even a dangling one.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    static_cast<mode_t>(mode));
    if (fd >= 0) return std::make_unique<NewFile>(std::move(path), fd);
    if (errno != EEXIST || attempt >= 100) return Unexpected(pathErrno("create", path));
  }
}

Error setMode(std::string_view path, unsigned mode) {
  if (::chmod(std::string(path).c_str(), static_cast<mode_t>(mode)) != 0) {
    return pathErrno("chmod", path);
  }
  return {};
}

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

bool isDir(std::string_view path) {
  struct stat st {};
  return ::stat(std::string(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isPathSeparator(char c) { return c == '/'; }

std::size_t volumeNameLength(std::string_view) { return 0; }

namespace {

Result<std::string> realPath(const std::string& path) {
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
  if (!resolved) return Unexpected(pathErrno("realpath", path));
  return std::string(resolved.get());
}

// "." and ".." removed by their text, for a path that does not exist (yet):
// "/missing/.." is the root once "missing" has been created.
std::string cleanAbsolute(std::string_view path) {
  std::string abs;
  if (path.empty() || path.front() != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd)) abs = cwd;
    abs += '/';
  }
  abs += path;
  std::vector<std::string_view> parts;
  std::string_view rest = abs;
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (std::string_view part : parts) out.append("/").append(part);
  return out.empty() ? "/" : out;
}

}  // namespace

Result<std::string> absPath(std::string_view path) {
  if (auto resolved = realPath(std::string(path))) return resolved;
  std::string cleaned = cleanAbsolute(path);
  if (auto resolved = realPath(cleaned)) return resolved;
  return cleaned;
}

bool isWorkingDir(std::string_view dir) {
  struct stat a {
  }, b{};
  if (::stat(std::string(dir).c_str(), &a) != 0 || ::stat(".", &b) != 0) return false;
  return S_ISDIR(a.st_mode) && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string tempDir() {
  const char* t = ::getenv("TMPDIR");
  std::string dir = t && *t ? t : "/tmp";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

Result<std::string> hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) {
    return Unexpected(wrap("hostname", errnoError(errno)));
  }
  return std::string(buf);
}

}  // namespace tw
