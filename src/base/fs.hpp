#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/io.hpp"

// The file operations the agent needs, on UTF-8 paths. Failures read
// "<operation> <path>: <the system's text>" and keep the system's code, so
// isNotExist recognises a missing file or folder.
namespace tw {

// The whole content of a file. Readers share the file with writers and with
// renames, so reading never blocks the replacement of a file.
Result<std::string> readFile(std::string_view path);

// Creates a new file, writes data and flushes it to the disk before
// returning. Fails when anything already stands at path, a link included,
// which is never followed: nobody can plant a file or a link there and have
// the data land elsewhere. mode is the POSIX permission set of the file; on
// Windows a mode without the owner's write bit makes it read-only, and
// access is the business of the folder's access list.
Error writeNewFile(std::string_view path, std::string_view data, unsigned mode);

// Creates the folder and any missing parents; an existing folder is not an
// error. mode is the POSIX permission set of the folders created (ignored on
// Windows, where they inherit their parent's access list).
Error makeDirs(std::string_view path, unsigned mode);
// The same, and says whether path itself was created by this call (false
// when it existed already, or someone else made it meanwhile).
Result<bool> createDirs(std::string_view path, unsigned mode);

// Renames from to to, replacing an existing to in one step, and returns once
// the change is on the disk.
Error renameReplace(std::string_view from, std::string_view to);

// Creates one folder; its parent must exist.
Error makeDir(std::string_view path, unsigned mode);

// Removes a file.
Error removeFile(std::string_view path);

// A file this process has just created, open for writing; destroying it
// closes it.
class NewFile final : public Writer {
 public:
  NewFile(std::string path, std::intptr_t handle) : path_(std::move(path)), handle_(handle) {}
  ~NewFile() override { (void)close(); }
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  const std::string& path() const noexcept { return path_; }
  Error write(std::string_view data) override;
  // Returns once what was written is on the disk.
  Error sync();
  // Later calls, and writes after it, do nothing and fail respectively.
  Error close();

 private:
  std::string path_;
  std::intptr_t handle_;  // the descriptor, or the HANDLE; -1 once closed
};

// Creates a new file in dir named prefix followed by a random part, open for
// writing. Only a name that nothing holds yet is taken: never an existing
// file, never a link (O_EXCL, CREATE_NEW), so what is written lands in a
// file of the caller's own. mode is the POSIX permission set (on Windows
// the file takes the folder's inheritable access list).
Result<std::unique_ptr<NewFile>> createTemp(std::string_view dir, std::string_view prefix,
                                            unsigned mode);

// Sets the POSIX permission bits of path. On Windows only the owner's write
// bit counts: without it the file is made read-only, with it it is not.
Error setMode(std::string_view path, unsigned mode);

// name inside dir, with the platform's separator between them.
std::string joinPath(std::string_view dir, std::string_view name);

// True when path names an existing folder.
bool isDir(std::string_view path);

// "/", and on Windows "\" too.
bool isPathSeparator(char c);

// The length of the volume in front of a path: on Windows a drive ("C:") or
// a UNC share ("\\server\share"); always 0 on POSIX.
std::size_t volumeNameLength(std::string_view path);

// The path made absolute, with "." and ".." resolved (on POSIX links too,
// as far as the path exists).
Result<std::string> absPath(std::string_view path);

// The path without its last element and the separators before it: "." when
// there is no folder part, the root itself for a root. Windows takes both
// "\" and "/" as separators and keeps a drive ("C:") or a UNC share
// ("\\server\share") in front.
std::string dirName(std::string_view path);

// True when dir is the root of a file system: "/", or on Windows a drive or
// share root ("C:\", "\", "\\server\share"), also when spelt with "." or ".."
// elements or through a link.
bool isRootDir(std::string_view dir);

// True when dir is the process's working folder, however it is spelt. False
// when it cannot be examined (a missing folder is nobody's working folder).
bool isWorkingDir(std::string_view dir);

// The machine's host name (on Windows its physical DNS host name).
Result<std::string> hostName();

// The user's folder for temporary files: on Windows the one GetTempPathW
// names, on POSIX $TMPDIR or /tmp. Without a separator at the end.
std::string tempDir();


}  // namespace tw
