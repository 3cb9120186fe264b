#pragma once

#include <string_view>

#include "base/error.hpp"

namespace tw {

// How the grants of an owner-only access list pass to what a folder holds.
// The values are the Windows inheritance flags.
enum class Inheritance : unsigned long {
  none = 0,                     // NO_INHERITANCE: a file, or a folder alone
  subContainersAndObjects = 3,  // object-inherit and container-inherit
};

// Replaces the access list of the file or folder at path with full control
// for the process's own user, LocalSystem and Administrators, each with the
// given inheritance, and cuts off everything inherited from the parent.
// Applying it twice leaves what applying it once does.
//
// On POSIX the owner-only form is the permission bits: 0700 for a folder
// (which also shuts everyone else out of all it holds), 0600 for a file.
Error applyOwnerOnlyDACL(std::string_view path, Inheritance inheritance);

// Creates a new file at path holding data, open to the owner-only grants
// (inheritance none) from its first moment, and flushes it to the disk.
// Fails when anything, a link included, already stands at path.
Error writeOwnerOnlyFile(std::string_view path, std::string_view data);

}  // namespace tw
