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

std::string joinPath(std::string_view dir, std::string_view name) {
  // The platform's own separator is the one it accepts alone.
  const char sep = isPathSeparator('\\') ? '\\' : '/';
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  while (!out.empty() && isPathSeparator(out.back()) && out.size() > volumeNameLength(out) + 1) {
    out.pop_back();
  }
  if (out.empty() || !isPathSeparator(out.back())) out.push_back(sep);
  out.append(name);
  return out;
}

Error makeDirs(std::string_view path, unsigned mode) {
  auto created = createDirs(path, mode);
  return created ? Error() : created.error();
}

}  // namespace tw
