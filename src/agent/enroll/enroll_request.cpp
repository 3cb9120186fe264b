#include "agent/enroll/enroll_request.hpp"

#include "agent/core/logging.hpp"
#include "agent/secrets/selection.hpp"
#include "base/text.hpp"

namespace tw {

EnrollOnRequest::EnrollOnRequest(TaskGroup& p, SessionFn s) : polls(p), session(std::move(s)) {}

EnrollOnRequest::Session EnrollOnRequest::sessionFor(const Settings& settings,
                                                     std::shared_ptr<const net::RootStore> roots) {
  Session s;
  s.agentID = settings.AgentID;
  s.store = newSecretStore(settings.AgentID, settings.SecretFile, settings.SecretBackend);
  s.auth = newAuthClient(settings.AuthURL, std::move(roots));
  return s;
}

Result<EnrollStart> EnrollOnRequest::start(statusTracker& tracker) {
  Session s = session();
  // Only the client's own 15 s limit bounds the start call.
  auto started = s.auth->StartEnroll(Context::background(), s.agentID);
  if (!started) {
    tracker.setError(started.error());
    return started;
  }
  tracker.setState(kStateConnecting);
  Error spawned = polls.spawn([&tracker, s, code = *started](const Context& task) {
    auto [ctx, release] = withTimeout(task, code.ExpiresIn);
    Error err = s.auth->PollAndStore(ctx, *s.store, code);
    release();
    // A poll cut short because the process is ending has nothing to report.
    if (err && !task.done()) {
      logf("enrollment did not complete: {} (code {} was valid for {})", err.message(),
           code.UserCode, formatDuration(code.ExpiresIn));
      tracker.setError(err);
    }
  });
  if (spawned) {
    // Without its poll the code can never be confirmed: say so rather than
    // show a code that leads nowhere.
    tracker.setError(spawned);
    return Unexpected(spawned);
  }
  return started;
}

}  // namespace tw
