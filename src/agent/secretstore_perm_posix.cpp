#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "agent/secretstore_perm.hpp"
#include "base/syserror.hpp"

namespace tw {

// Permission bits are not inherited, so the inheritance asked for needs no
// counterpart: a folder at 0700 already keeps everyone but its owner (and
// root) away from everything below it.
Error applyOwnerOnlyDACL(std::string_view path, Inheritance) {
  std::string p(path);
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return pathError("chmod", path, errnoError(errno));
  const mode_t mode = S_ISDIR(st.st_mode) ? 0700 : 0600;
  if (::chmod(p.c_str(), mode) != 0) return pathError("chmod", path, errnoError(errno));
  return {};
}

}  // namespace tw
