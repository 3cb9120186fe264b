#include "support/ipc_address.hpp"

namespace tw::testing {

std::string testControlAddress(const std::string& dir) { return dir + "/agent.sock"; }

}  // namespace tw::testing
