#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/error.hpp"
#include "base/io.hpp"

namespace tw {

// Opens path for appending, creating it with the POSIX permission set mode
// when missing (ignored on Windows, where the file inherits its folder's
// access list); never truncates. Each write lands whole at the end of the
// file, after whatever other writers appended meanwhile. The file stays
// open as long as the writer lives; others may read, append to, rename or
// delete it meanwhile.
Result<std::shared_ptr<Writer>> openAppend(std::string_view path, unsigned mode);

// How far a log file may grow, and how many full ones are kept beside it.
struct LogRotation {
  // A write that would take the file past this many bytes first moves the
  // file aside (a write into an empty file always goes there, whatever its
  // size).
  std::uint64_t maxBytes = 0;
  // The full files kept: path.1 (the newest) to path.<keep>; at least 1.
  int keep = 1;
};

// openAppend, kept to a bounded size: before a write that would take the
// file past rotation.maxBytes, path.<keep> is removed, each path.<n> becomes
// path.<n+1>, the file becomes path.1 and a new, empty file takes its name.
// A missing path.<n> leaves a gap that is filled first, so nothing newer is
// dropped for it. Each write lands whole in one file, in the order written.
//
// Rotation renames and removes, never copies nor waits for the disk. When
// a step fails (on Windows, while another program holds one of the files
// open without sharing its deletion), the write goes to the current file
// all the same and rotation is tried again once another maxBytes/16 have
// been written. Safe from any thread.
Result<std::shared_ptr<Writer>> openRotatingAppend(std::string_view path, unsigned mode,
                                                   LogRotation rotation);

}  // namespace tw
