#pragma once

#include <string>

namespace tw::testing {

// A control-pipe address no other test and no installed agent uses: a pipe
// name of this process on Windows, a socket in a fresh folder (under dir)
// on POSIX.
std::string testControlAddress(const std::string& dir);

}  // namespace tw::testing
