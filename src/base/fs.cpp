#include "base/fs.hpp"

#include <algorithm>

namespace tw {

std::string dirName(std::string_view path) {
  const std::size_t vol = volumeNameLength(path);
  std::string_view rest = path.substr(vol);
  std::size_t end = rest.size();
  while (end > 0 && !isPathSeparator(rest[end - 1])) --end;
  if (end == 0) {
    // No separator: the folder is the working folder (of the drive, for
    // "C:name"), or the share root itself.
    if (vol > 2) return std::string(path.substr(0, vol));
    return std::string(path.substr(0, vol)) + ".";
  }
  // Drop the separators before the last element, keeping one for a root.
  while (end > 1 && isPathSeparator(rest[end - 1])) --end;
  return std::string(path.substr(0, vol)) + std::string(rest.substr(0, end));
}

bool isRootDir(std::string_view dir) {
  auto abs = absPath(dir);
  std::string_view p = abs ? std::string_view(*abs) : dir;
  const std::size_t vol = volumeNameLength(p);
  std::string_view rest = p.substr(vol);
  // A UNC volume ("\\server\share") is a root by itself; a bare drive ("C:")
  // names the drive's working folder instead.
  if (rest.empty()) return vol > 2;
  return std::all_of(rest.begin(), rest.end(), isPathSeparator);
}

Result<bool> createDirs(std::string_view path, unsigned mode) {
  if (isDir(path)) return false;
  std::string parent = dirName(path);
  // A root and "." name themselves, which ends the climb.
  if (parent != path) {
    if (Error e = makeDirs(parent, mode)) return Unexpected(e);
  }
  Error e = makeDir(path, mode);
  if (!e) return true;
  // Someone else may have made it in the meantime.
  if (isDir(path)) return false;
  return Unexpected(e);
}


Error makeDirs(std::string_view path, unsigned mode) {
  auto created = createDirs(path, mode);
  return created ? Error() : created.error();
}

}  // namespace tw
