#pragma once

#include <functional>

#include "agent/core/settings.hpp"
#include "agent/core/status.hpp"
#include "agent/enroll/enroll_request.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/taskgroup.hpp"
#include "net/tls.hpp"

namespace tw {

// What an agent process holds for its whole life, built once at start-up
// and lent by reference to whatever needs it: the settings, the status
// tracker (the one the service's control pipe drives), and the enrollments
// on request with their background polls, which are not tied to the
// agent's lifetime. It also knows the order in which the agent's
// subsystems start and stop (run, servePipe).
class AgentRoot {
 public:
  // settings are the ones read at start-up; reread is how an enrollment on
  // request reads them again, so that a changed setting counts at the next
  // request.
  AgentRoot(Settings settings, std::function<Settings()> reread);
  AgentRoot(const AgentRoot&) = delete;
  AgentRoot& operator=(const AgentRoot&) = delete;

  const Settings& settings() const noexcept { return settings_; }
  statusTracker& status() noexcept { return tracker; }
  // The one door through which the control pipe drives the agent.
  agentStatus& control() noexcept { return tracker; }

  // The control pipe at the settings' address until ctx ends.
  Error servePipe(const Context& ctx);

 private:
  const Settings settings_;
  // In this order: the polls report to the tracker, so they are cancelled
  // and joined before it goes.
  statusTracker tracker;
  TaskGroup polls;
  EnrollOnRequest enrollment;
};

// The anchors every connection of the agent trusts, built once and handed
// to each client (the broker's, the account service's, the updater's): the
// system's, and TW_CA_FILE's besides them when it is set. Anchors that
// cannot be loaded are logged and left out.
std::shared_ptr<const net::RootStore> agentRoots(const Settings& settings);

// The agent itself: the supervisor's record, status, Ollama client, token
// source, update checker, then the connection supervisor until ctx ends;
// then the same in reverse. A setting it cannot run with (an OLLAMA_HOST it
// refuses) is logged, shown as the status's error, and returned at once.
Error runAgent(const Context& ctx, AgentRoot& root);

}  // namespace tw
