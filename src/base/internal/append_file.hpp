#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/error.hpp"
#include "base/io.hpp"

// The platform's part of the append-only files (base/appendfile.hpp): opening
// one, and the quick renames and removals that keep a log to its size. None
// of them waits for the disk: a log line's write may call them.
namespace tw::appendfile {

// An open append-only file and its size when it was opened.
struct Opened {
  std::shared_ptr<Writer> writer;
  std::uint64_t size = 0;
};

// Opens path as openAppend describes (base/appendfile.hpp).
Result<Opened> open(std::string_view path, unsigned mode);

// True when something stands at path.
bool exists(std::string_view path);

// Gives the file at from the name to, which must be free: never replaces a
// file (on POSIX the caller has checked). Fails on Windows while another
// program holds either file open without sharing its deletion.
Error rename(std::string_view from, std::string_view to);

// Removes the file at path; fails on Windows while another program holds it
// open without sharing its deletion.
Error remove(std::string_view path);

}  // namespace tw::appendfile
