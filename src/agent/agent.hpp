#pragma once

#include <string>
#include <vector>

#include "agent/enroll_request.hpp"
#include "agent/status.hpp"
#include "base/context.hpp"
#include "base/taskgroup.hpp"

namespace tw {

// The program's modes, chosen by the first argument.
enum class Mode { agent, pull, tray, enroll, version, applyUpdate, status };

// Only the first argument counts, compared with each switch exactly (whole
// text, case-sensitive); anything else, or nothing, runs the agent.
Mode modeFor(const std::vector<std::string>& args);

// What an agent process holds for its whole life, built once at start-up
// and lent by reference to whatever needs it: the status tracker (the one
// the service's control pipe drives), and the enrollments on request with
// their background polls, which are not tied to the agent's lifetime.
class agentRoot {
 public:
  agentRoot();
  agentRoot(const agentRoot&) = delete;
  agentRoot& operator=(const agentRoot&) = delete;

  statusTracker& status() noexcept { return tracker; }
  // The one door through which the control pipe drives the agent.
  agentStatus& control() noexcept { return tracker; }

 private:
  // In this order: the polls report to the tracker, so they are cancelled
  // and joined before it goes.
  statusTracker tracker;
  TaskGroup polls;
  enrollOnRequest enrollment;
};

// The agent itself: settings, status, Ollama client, token source, update
// checker, then the connection supervisor until ctx ends.
void runAgent(const Context& ctx, agentRoot& root);

// Everything main does; returns the exit status.
int agentMain(const std::vector<std::string>& args);

}  // namespace tw
