#include "agent/app/agent_root.hpp"

#include <mutex>

#include "agent/control/ipc.hpp"
#include "agent/core/identity.hpp"
#include "agent/core/logging.hpp"
#include "agent/enroll/token_manager.hpp"
#include "agent/lending/gpu.hpp"
#include "agent/lending/keep_awake.hpp"
#include "agent/lending/step_aside.hpp"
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
      enrollment(polls, [reread = std::move(reread)] {
        // Read afresh, as the account service's address is.
        Settings now = reread();
        return EnrollOnRequest::sessionFor(now, agentRoots(now));
      }) {}

Error AgentRoot::servePipe(const Context& ctx) {
  return startIPCServer(ctx, tracker, settings_.ControlAddress);
}

std::shared_ptr<const net::RootStore> agentRoots(const Settings& settings) {
  net::Trust trust = net::loadTrust(settings.CAFile);
  if (!trust.systemError.empty()) {
    logf("system root certificates: {} (the TLS library's defaults are used)", trust.systemError);
  }
  if (!trust.caFileError.empty()) {
    logf("TW_CA_FILE: {} (the system's roots alone are trusted)", trust.caFileError);
  }
  return trust.roots();
}

namespace {

// The GPU the hello advertises: what the settings name, the rest detected.
void fillInGpu(const Settings& settings, Config& cfg) {
  if (!settings.GPUName.empty() && settings.VRAMMb) return;
  auto gpu = detectGpu();
  if (!gpu) {
    logMessage(gpu.error().message());
    return;
  }
  if (settings.GPUName.empty()) cfg.GPUName = gpu->Name;
  if (!settings.VRAMMb) cfg.VRAMMb = gpu->VramMb;
  logf("gpu: {} ({} MiB)", gpu->Name, gpu->VramMb);
}

}  // namespace

Error runAgent(const Context& ctx, AgentRoot& root) {
  logf("{} {} starting", identity::kAgentTitle, version);
  const Settings& settings = root.settings();
  for (const std::string& warning : settings.Warnings) logMessage(warning);
  statusTracker& tracker = root.status();
  auto ollamaBase = ollamaBaseFor(settings.OllamaHost);
  if (!ollamaBase) {
    logf("ollama: {}", ollamaBase.error().message());
    tracker.setError(ollamaBase.error());
    return ollamaBase.error();
  }
  logf("ollama: {}", *ollamaBase);
  // One trust for every connection the agent makes.
  const std::shared_ptr<const net::RootStore> roots = agentRoots(settings);
  std::shared_ptr<Config> cfg = loadConfig(settings, roots);
  fillInGpu(settings, *cfg);
  tracker.setGPU(cfg->GPUName);
  tracker.setVRAM(cfg->VRAMMb);
  std::shared_ptr<ollamaClient> ollama = newOllamaClient(*ollamaBase);
  ollama->trackLoads();

  // Lives until the supervisor has returned; the record only points at it.
  std::shared_ptr<tokenManager> tokens;
  if (!cfg->Token().empty()) {
    logMessage("using static TW_ACCESS_TOKEN \xe2\x80\x94 dev mode, no enrollment/refresh");
  } else {
    tokens = newTokenManager(settings, tracker, roots);
    cfg->TokenMgr = tokens.get();
  }

  // What the relay does is counted, and keeps the machine awake while it
  // works.
  KeepAwake keeper(systemAwakeBackend());
  AwakeWhileServing awake(keeper);
  RelayEventsList events({&tracker.stats(), &awake});

  // The owner's programs and full-screen reports from the trays (through
  // the pipe, on its threads, which may still call while this ends: they
  // reach the watch only while it lives).
  StepAside stepAside(tracker, StepAsideOptions{.programs = parseProgramList(settings.PauseWhile),
                                                .resumeAfter = settings.ResumeAfter});
  struct Link {
    std::mutex mu;
    StepAside* live = nullptr;
  };
  auto link = std::make_shared<Link>();
  link->live = &stepAside;
  tracker.onFullScreen([link] {
    std::lock_guard lock(link->mu);
    if (link->live) link->live->fullScreenSeen();
  });

  // The updater and the watch run beside the supervisor and end with it.
  TaskGroup tasks(ctx);
  if (auto updater = updaterForStartup(settings, roots)) {
    if (Error e = tasks.spawn([u = std::move(*updater)](const Context& c) { runUpdater(c, u); })) {
      logf("update check: {}", e.message());
    }
  }
  if (Error e = tasks.spawn([&stepAside](const Context& c) { stepAside.run(c); })) {
    logf("stepping aside: {}", e.message());
  }

  SupervisorOptions options;
  options.events = &events;
  // Paused, by the user or to step aside: the GPU's memory goes back too.
  options.onPaused = [&ollama](const Context& c) { ollama->unloadOwnModels(c); };
  runForever(ctx, *cfg, *ollama, tracker, options);
  tasks.cancel();
  tasks.join();
  tracker.onFullScreen(nullptr);
  {
    std::lock_guard lock(link->mu);
    link->live = nullptr;
  }
  logMessage("agent stopped");
  return {};
}

}  // namespace tw
