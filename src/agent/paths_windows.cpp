#include "agent/paths.hpp"

namespace tw {

// Fixed rather than taken from %ProgramData%: the service, the tray and
// administrators' scripts must all agree on it whatever their environment.
std::string dataDir() { return "C:\\ProgramData\\Tarnwick"; }

std::string dataPath(std::string_view name) { return dataDir() + "\\" + std::string(name); }

}  // namespace tw
