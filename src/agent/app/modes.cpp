#include "agent/app/modes.hpp"

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "agent/app/agent_root.hpp"
#include "agent/app/diag_settings.hpp"
#include "agent/app/settings_reader.hpp"
#include "agent/control/ipc.hpp"
#include "agent/core/identity.hpp"
#include "agent/core/logging.hpp"
#include "agent/core/paths.hpp"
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
#include "version.hpp"

namespace tw {

namespace {

using Args = std::vector<std::string>;

int runAgentMode(const Args&) {
  setLogOutput(stderrWriter());
  Settings settings = readSettings();
  const std::uint64_t logMaxBytes = settings.LogMaxBytes;
  AgentRoot root(std::move(settings), readSettings);
  // Only the service serves the control pipe; in the foreground the log
  // alone shows the agent's state.
  // A service whose settings keep the agent from running goes on serving
  // the control pipe, whose status shows the reason (the tray shows it).
  const bool wasService =
      maybeRunAsService([&root](const Context& ctx) { (void)runAgent(ctx, root); },
                        [&root](const Context& ctx) { return root.servePipe(ctx); }, logMaxBytes);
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
  setLogOutput(stderrWriter());
  const Settings settings = readSettings();
  runEnroll(settings, agentRoots(settings));
  return 0;
}

int runVersionMode(const Args&) { return runVersion(); }

int runStatusMode(const Args&) { return runStatusCommand(readSettings().ControlAddress); }

int runDiagMode(const Args& args) {
  setLogOutput(stderrWriter());
  auto parsed = parseDiagArgs(Args(args.begin() + 2, args.end()));
  if (!parsed) {
    logf("diag: {}", parsed.error().message());
    return 2;
  }
  auto input = diagSettings(*parsed);
  if (!input) {
    logf("diag: {}", input.error().message());
    return 2;
  }
  return runDiag(*input, parsed->folder);
}

int runHelpMode(const Args&);

struct ModeEntry {
  std::string_view flag;  // empty: the default
  Mode mode;
  int (*run)(const Args& args);
  // For -help: the arguments after the switch, and what the mode does
  // (empty for another spelling of a switch listed before it).
  std::string_view arguments;
  std::string_view meaning;
};

// The one table of modes: the first argument, exactly, picks a row; no row
// matches means the agent.
constexpr ModeEntry kModes[] = {
    {"-pull", Mode::pull, runPullMode, "[model ...]",
     "pull models into Ollama in this console, showing the progress"},
    {"-tray", Mode::tray, runTrayHelper, "", "the tray helper of the logged-on user"},
    {"-enroll", Mode::enroll, runEnrollMode, "",
     "link this machine to an account with a code shown here"},
    {"-version", Mode::version, runVersionMode, "",
     "the version and the release keys of this build"},
    {"-apply-update", Mode::applyUpdate, applyUpdateMode, "<staged-binary-path>",
     "put a staged build in place of the installed service's and restart it"},
    {"-status", Mode::status, runStatusMode, "",
     "the running service's status, as JSON (exit status 1 when none answers)"},
    {"-diag", Mode::diag, runDiagMode, "[--service] [folder]",
     "a report for support: settings without secrets, the log's tail, Ollama, and timed checks of "
     "the way to the broker and the account service; it checks the installed service's settings "
     "(on Windows whenever they are readable, as in an administrator's console; on Linux with "
     "--service, or as root when /etc/tarnwick/agent.env exists), else this console's"},
    {"-help", Mode::help, runHelpMode, "", "this text (also -h, --help, /?)"},
    {"-h", Mode::help, runHelpMode, "", ""},
    {"--help", Mode::help, runHelpMode, "", ""},
    {"/?", Mode::help, runHelpMode, "", ""},
};
constexpr ModeEntry kAgentMode = {
    "", Mode::agent, runAgentMode, "",
    "the agent: in the foreground, or as the service when the system starts it"};

int runHelpMode(const Args&) {
  std::string text =
      fmt::format("{} {}\n\nUsage: agent [mode]\n\n", identity::kAgentTitle, version);
  text += "Modes (the first argument, spelt exactly; any other runs the agent):\n";
  const auto mode = [&text](std::string_view usage, std::string_view meaning) {
    text += fmt::format("  {:<37} {}\n", usage, meaning);
  };
  mode("(none)", kAgentMode.meaning);
  for (const ModeEntry& e : kModes) {
    if (e.meaning.empty()) continue;
    mode(e.arguments.empty() ? std::string(e.flag) : fmt::format("{} {}", e.flag, e.arguments),
         e.meaning);
  }
  text += "\nSettings (environment variables; an empty value counts as unset):\n";
  for (const SettingInfo& s : settingsTable()) {
    if (s.hidden) continue;
    const std::string fallback = s.fallback();
    text += fmt::format("  {:<20} {}\n  {:<20} default: {}\n", s.name, s.meaning, "",
                        fallback.empty() ? s.whenUnset : fallback);
  }
  text += "\nOn this machine:\n";
  text += fmt::format("  {:<20} {}\n", "data folder", dataDir());
  text += fmt::format("  {:<20} standard error; as the service: {}\n", "log", serviceLogPlace());
  (void)stdoutWriter()->write(text);
  return 0;
}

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
