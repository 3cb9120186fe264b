#pragma once

#include <string>
#include <vector>

namespace tw {

// The program's modes, chosen by the first argument.
enum class Mode { agent, pull, tray, enroll, version, applyUpdate, status, diag, help };

// Only the first argument counts, compared with each switch exactly (whole
// text, case-sensitive); anything else, or nothing, runs the agent.
Mode modeFor(const std::vector<std::string>& args);

// Everything main does; returns the exit status.
int agentMain(const std::vector<std::string>& args);

}  // namespace tw
