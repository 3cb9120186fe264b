#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "base/fd_posix.hpp"
#include "base/fs.hpp"
#include "base/owner_only.hpp"
#include "base/syserror.hpp"

namespace tw {

// Permission bits are not inherited, so the inheritance asked for needs no
// counterpart: a folder at 0700 already keeps everyone but its owner (and
// root) away from everything below it.
//
// The path is opened without following a link and changed through that
// descriptor: a link planted at the path must not lend our rights to
// whatever it points at.
Error applyOwnerOnlyDACL(std::string_view path, Inheritance) {
  std::string p(path);
  UniqueFd fd(::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return pathError("chmod", path, errnoError(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return pathError("chmod", path, errnoError(errno));
  const mode_t mode = S_ISDIR(st.st_mode) ? 0700 : 0600;
  if (::fchmod(fd.get(), mode) != 0) return pathError("chmod", path, errnoError(errno));
  return {};
}

Error writeOwnerOnlyFile(std::string_view path, std::string_view data) {
  return writeNewFile(path, data, 0600);
}

}  // namespace tw
