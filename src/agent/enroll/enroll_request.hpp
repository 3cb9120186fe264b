#pragma once

#include <functional>
#include <memory>
#include <string>

#include "agent/core/settings.hpp"
#include "agent/core/status.hpp"
#include "agent/enroll/enroll.hpp"
#include "agent/secrets/secret_store.hpp"
#include "base/taskgroup.hpp"

namespace tw {

// Enrollment on request: the control pipe's "enroll" starts a device flow,
// answers at once with the page and the code, and a background task waits
// for the user's confirmation and stores the refresh token. The connection
// supervisor finds the token at its next attempt; nothing is restarted.
class EnrollOnRequest {
 public:
  // What one enrollment works with.
  struct Session {
    std::string agentID;
    std::shared_ptr<SecretStore> store;
    std::shared_ptr<authClient> auth;
  };
  using SessionFn = std::function<Session()>;

  // Each request builds its own store and client from session(), as the
  // console enrollment does: the caller's session reads the settings again,
  // so a changed setting counts at the next request, and the store
  // selection runs again (probe and log line included). The background
  // polls run in polls, which must outlive neither the tracker they report
  // to nor this.
  EnrollOnRequest(TaskGroup& polls, SessionFn session);

  // Starts the flow for tracker: on success the state becomes "connecting"
  // and a poll task runs until the code is confirmed, refused or expired;
  // a failure to start is recorded in the tracker and returned.
  Result<EnrollStart> start(statusTracker& tracker);

  // What one enrollment works with, as the settings name it, its client
  // trusting roots.
  static Session sessionFor(const Settings& settings, std::shared_ptr<const net::RootStore> roots);

 private:
  TaskGroup& polls;
  SessionFn session;
};

}  // namespace tw
