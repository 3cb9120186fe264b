#include "agent/app/modes.hpp"

#include <string>
#include <string_view>

#include "agent/app/agent_root.hpp"
#include "agent/app/settings_reader.hpp"
#include "agent/control/ipc.hpp"
#include "agent/core/logging.hpp"
#include "agent/diag/diag.hpp"
#include "agent/enroll/enroll.hpp"
#include "agent/ollama/ollama_address.hpp"
#include "agent/pull/pull.hpp"
#include "agent/service/service.hpp"
#include "agent/tray/tray_mode.hpp"
#include "agent/update/apply.hpp"
#include "agent/update/update.hpp"
#include "base/console.hpp"
#include "base/signals.hpp"

namespace tw {

namespace {

using Args = std::vector<std::string>;

int runAgentMode(const Args&) {
  setLogOutput(stderrWriter());
  AgentRoot root(readSettings(), readSettings);
  // Only the service serves the control pipe; in the foreground the log
  // alone shows the agent's state.
  // A service whose settings keep the agent from running goes on serving
  // the control pipe, whose status shows the reason (the tray shows it).
  const bool wasService =
      maybeRunAsService([&root](const Context& ctx) { (void)runAgent(ctx, root); },
                        [&root](const Context& ctx) { return root.servePipe(ctx); });
  if (wasService) return 0;
  InterruptWatch interrupt(Context::background());
  return runAgent(interrupt.context(), root) ? 1 : 0;
}

int runPullMode(const Args& args) {
  const Settings settings = readSettings();
  return runPull(Args(args.begin() + 2, args.end()), ollamaBaseFor(settings.OllamaHost),
                 dialerFor(settings.ControlAddress));
}

int runTrayHelper(const Args&) {
  const Settings settings = readSettings();
  return runTrayMode(dialerFor(settings.ControlAddress), statsDialerFor(settings.ControlAddress),
                     ollamaBaseFor(settings.OllamaHost));
}

int runEnrollMode(const Args&) {
  runEnroll(readSettings());
  return 0;
}

int runVersionMode(const Args&) { return runVersion(); }

int runStatusMode(const Args&) { return runStatusCommand(readSettings().ControlAddress); }

int runDiagMode(const Args& args) {
  return runDiag(readSettings(), Args(args.begin() + 2, args.end()));
}

struct ModeEntry {
  std::string_view flag;  // empty: the default
  Mode mode;
  int (*run)(const Args& args);
};

// The one table of modes: the first argument, exactly, picks a row; no row
// matches means the agent.
constexpr ModeEntry kModes[] = {
    {"-pull", Mode::pull, runPullMode},
    {"-tray", Mode::tray, runTrayHelper},
    {"-enroll", Mode::enroll, runEnrollMode},
    {"-version", Mode::version, runVersionMode},
    {"-apply-update", Mode::applyUpdate, applyUpdateMode},
    {"-status", Mode::status, runStatusMode},
    {"-diag", Mode::diag, runDiagMode},
};
constexpr ModeEntry kAgentMode = {"", Mode::agent, runAgentMode};

const ModeEntry& entryFor(const Args& args) {
  if (args.size() < 2) return kAgentMode;
  for (const ModeEntry& e : kModes) {
    if (args[1] == e.flag) return e;
  }
  return kAgentMode;
}

}  // namespace

Mode modeFor(const Args& args) { return entryFor(args).mode; }

int agentMain(const Args& args) { return entryFor(args).run(args); }

}  // namespace tw
