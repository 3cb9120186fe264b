#include "agent/app/agent_root.hpp"

#include "agent/control/ipc.hpp"
#include "agent/core/identity.hpp"
#include "agent/core/logging.hpp"
#include "agent/enroll/token_manager.hpp"
#include "agent/ollama/ollama.hpp"
#include "agent/relay/config.hpp"
#include "agent/relay/supervisor.hpp"
#include "agent/update/update.hpp"
#include "version.hpp"

namespace tw {

AgentRoot::AgentRoot(Settings settings, std::function<Settings()> reread)
    : settings_(std::move(settings)),
      tracker([this](statusTracker& t) { return enrollment.start(t); }),
      polls(Context::background()),
      enrollment(polls,
                 [reread = std::move(reread)] { return EnrollOnRequest::sessionFor(reread()); }) {}

Error AgentRoot::servePipe(const Context& ctx) {
  return startIPCServer(ctx, tracker, settings_.ControlAddress);
}

Error runAgent(const Context& ctx, AgentRoot& root) {
  logf("{} {} starting", identity::kAgentTitle, version);
  const Settings& settings = root.settings();
  statusTracker& tracker = root.status();
  auto ollamaBase = ollamaBaseFor(settings.OllamaHost);
  if (!ollamaBase) {
    logf("ollama: {}", ollamaBase.error().message());
    tracker.setError(ollamaBase.error());
    return ollamaBase.error();
  }
  logf("ollama: {}", *ollamaBase);
  std::shared_ptr<Config> cfg = loadConfig(settings);
  tracker.setGPU(cfg->GPUName);
  std::shared_ptr<ollamaClient> ollama = newOllamaClient(*ollamaBase);

  // Lives until the supervisor has returned; the record only points at it.
  std::shared_ptr<tokenManager> tokens;
  if (!cfg->Token().empty()) {
    logMessage("using static TW_ACCESS_TOKEN \xe2\x80\x94 dev mode, no enrollment/refresh");
  } else {
    tokens = newTokenManager(settings, tracker);
    cfg->TokenMgr = tokens.get();
  }

  // The updater runs beside the supervisor and ends with it.
  TaskGroup tasks(ctx);
  if (auto updater = updaterForStartup(settings)) {
    if (Error e = tasks.spawn([u = std::move(*updater)](const Context& c) { runUpdater(c, u); })) {
      logf("update check: {}", e.message());
    }
  }

  runForever(ctx, *cfg, *ollama, tracker);
  tasks.cancel();
  tasks.join();
  logMessage("agent stopped");
  return {};
}

}  // namespace tw
