#pragma once

// Windows sources and tests only: the pieces of the named pipe that have no
// POSIX counterpart.

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tw {

// The SID, in its text form, of the user of this process's token.
Result<std::string> currentAccountSID();

// The pipe's security descriptor: a protected DACL granting everything to
// the interactive users and to the account the agent runs as. Without that
// account's SID (sid failed or is empty) it logs why and grants LocalSystem
// instead, which is what a service runs as.
std::string pipeSDDL(const Result<std::string>& sid);

}  // namespace tw
