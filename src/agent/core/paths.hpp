#pragma once

#include <string>
#include <string_view>

namespace tw {

// The agent's data folder: the service log, the default secret file and the
// default update stage folder live in it.
//
// Windows: "C:\ProgramData\Tarnwick".
// POSIX: $STATE_DIRECTORY when systemd provides one (its first entry), else
// /var/lib/tarnwick for root, else $XDG_STATE_HOME/tarnwick (by default
// ~/.local/state/tarnwick).
std::string dataDir();

// name inside the data folder, joined with the platform's separator.
std::string dataPath(std::string_view name);

}  // namespace tw
