#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "agent/lending/internal/proc_names_posix.hpp"
#include "agent/lending/process_watch.hpp"
#include "base/fd_posix.hpp"
#include "base/syserror.hpp"

namespace tw {

namespace {

struct DirCloser {
  void operator()(DIR* d) const noexcept { closedir(d); }
};

bool isPid(const char* name) {
  if (*name == '\0') return false;
  for (; *name; ++name) {
    if (*name < '0' || *name > '9') return false;
  }
  return true;
}

// Up to size bytes from the start of the file at path (relative to dir).
std::string_view readStart(int dir, const std::string& path, char* buf, std::size_t size) {
  UniqueFd fd(::openat(dir, path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, size);
    if (n < 0 && errno == EINTR) continue;
    return n > 0 ? std::string_view(buf, static_cast<std::size_t>(n)) : std::string_view();
  }
}

}  // namespace

Result<std::vector<std::string>> processNamesIn(const std::string& procRoot) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(procRoot.c_str()));
  if (!dir) return Unexpected(pathError("open", procRoot, errnoError(errno)));
  const int root = ::dirfd(dir.get());
  std::vector<std::string> names;
  char buf[4096];
  std::string path;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (!isPid(entry->d_name)) continue;
    path.assign(entry->d_name).append("/comm");
    std::string_view comm = readStart(root, path, buf, sizeof buf);
    if (!comm.empty() && comm.back() == '\n') comm.remove_suffix(1);
    std::string commName(comm);
    if (!commName.empty()) names.push_back(commName);

    // argv[0] ends at the first zero byte. A kernel thread has none.
    path.assign(entry->d_name).append("/cmdline");
    std::string_view argv0 = readStart(root, path, buf, sizeof buf);
    argv0 = argv0.substr(0, argv0.find('\0'));
    if (std::size_t slash = argv0.find_last_of("/\\"); slash != std::string_view::npos) {
      argv0.remove_prefix(slash + 1);
    }
    if (!argv0.empty() && argv0 != commName) names.emplace_back(argv0);
  }
  return names;
}

Result<std::vector<std::string>> runningProcessNames() { return processNamesIn("/proc"); }

std::string programNameKey(std::string_view name) { return std::string(name); }

}  // namespace tw
