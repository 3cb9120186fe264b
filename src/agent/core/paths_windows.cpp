#include "agent/core/identity.hpp"
#include "agent/core/paths.hpp"

namespace tw {

// Fixed rather than taken from %ProgramData%: the service, the tray and
// administrators' scripts must all agree on it whatever their environment.
std::string dataDir() { return std::string(identity::kWindowsDataDir); }

std::string dataPath(std::string_view name) { return dataDir() + "\\" + std::string(name); }

}  // namespace tw
