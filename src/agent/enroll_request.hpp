#pragma once

#include <functional>
#include <memory>
#include <string>

#include "agent/enroll.hpp"
#include "agent/secretstore.hpp"
#include "agent/status.hpp"
#include "base/taskgroup.hpp"

namespace tw {

// Enrollment on request: the control pipe's "enroll" starts a device flow,
// answers at once with the page and the code, and a background task waits
// for the user's confirmation and stores the refresh token. The connection
// supervisor finds the token at its next attempt; nothing is restarted.
class enrollOnRequest {
 public:
  // What one enrollment works with.
  struct Session {
    std::string agentID;
    std::shared_ptr<SecretStore> store;
    std::shared_ptr<authClient> auth;
  };
  using SessionFn = std::function<Session()>;

  // Each request builds its own settings, store and client, as the console
  // enrollment does: the environment is read again and the store selection
  // runs again (probe and log line included). The background polls run in
  // polls, which must outlive neither the tracker they report to nor this.
  explicit enrollOnRequest(TaskGroup& polls, SessionFn session = fromEnvironment);

  // Starts the flow for tracker: on success the state becomes "connecting"
  // and a poll task runs until the code is confirmed, refused or expired;
  // a failure to start is recorded in the tracker and returned.
  Result<EnrollStart> start(statusTracker& tracker);

  static Session fromEnvironment();

 private:
  TaskGroup& polls;
  SessionFn session;
};

}  // namespace tw
