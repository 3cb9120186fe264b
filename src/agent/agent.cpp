#include "agent/agent.hpp"

#include "agent/apply.hpp"
#include "agent/config.hpp"
#include "agent/ipc.hpp"
#include "agent/logging.hpp"
#include "agent/ollama.hpp"
#include "agent/pull.hpp"
#include "agent/service.hpp"
#include "agent/supervisor.hpp"
#include "agent/token.hpp"
#include "agent/tray.hpp"
#include "agent/update.hpp"
#include "base/console.hpp"
#include "base/signals.hpp"
#include "version.hpp"

namespace tw {

Mode modeFor(const std::vector<std::string>& args) {
  if (args.size() < 2) return Mode::agent;
  const std::string& first = args[1];
  if (first == "-pull") return Mode::pull;
  if (first == "-tray") return Mode::tray;
  if (first == "-enroll") return Mode::enroll;
  if (first == "-version") return Mode::version;
  if (first == "-apply-update") return Mode::applyUpdate;
  if (first == "-status") return Mode::status;
  return Mode::agent;
}

agentRoot::agentRoot()
    : tracker([this](statusTracker& t) { return enrollment.start(t); }),
      polls(Context::background()),
      enrollment(polls) {}

void runAgent(const Context& ctx, agentRoot& root) {
  logf("Tarnwick agent {} starting", version);
  std::shared_ptr<Config> cfg = loadConfig();
  statusTracker& tracker = root.status();
  tracker.setGPU(cfg->GPUName);
  std::shared_ptr<ollamaClient> ollama = newOllamaClient();

  if (!cfg->Token().empty()) {
    logMessage("using static TW_ACCESS_TOKEN \xe2\x80\x94 dev mode, no enrollment/refresh");
  } else {
    attachTokenManager(*cfg, tracker);
  }

  // The updater runs beside the supervisor and ends with it.
  TaskGroup tasks(ctx);
  if (auto updater = updaterForStartup()) {
    if (Error e = tasks.spawn([u = std::move(*updater)](const Context& c) { runUpdater(c, u); })) {
      logf("update check: {}", e.message());
    }
  }

  runForever(ctx, *cfg, *ollama, tracker);
  tasks.cancel();
  tasks.join();
  logMessage("agent stopped");
}

int agentMain(const std::vector<std::string>& args) {
  switch (modeFor(args)) {
    case Mode::enroll:
      runEnroll();
      return 0;
    case Mode::pull:
      return runPull(std::vector<std::string>(args.begin() + 2, args.end()), dialIPC);
    case Mode::tray:
      return runTrayMode(dialIPC);
    case Mode::version:
      return runVersion();
    case Mode::applyUpdate:
      return applyUpdateMode(args);
    case Mode::status:
      return runStatusCommand();
    case Mode::agent:
      break;
  }
  setLogOutput(stderrWriter());
  agentRoot root;
  // Only the service serves the control pipe; in the foreground the log
  // alone shows the agent's state.
  if (maybeRunAsService(root)) return 0;
  InterruptWatch interrupt(Context::background());
  runAgent(interrupt.context(), root);
  return 0;
}

}  // namespace tw
