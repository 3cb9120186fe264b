#include "agent/diag/diag.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>

#include "agent/control/ipc.hpp"
#include "agent/core/identity.hpp"
#include "agent/core/logging.hpp"
#include "agent/core/paths.hpp"
#include "agent/diag/ladder.hpp"
#include "agent/diag/os_info.hpp"
#include "agent/diag/redact.hpp"
#include "agent/lending/gpu.hpp"
#include "agent/ollama/ollama.hpp"
#include "agent/ollama/ollama_address.hpp"
#include "base/console.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/scope.hpp"
#include "net/http.hpp"
#include "version.hpp"

namespace tw {

namespace {

using namespace std::chrono_literals;

constexpr auto kStepLimit = 10s;
constexpr auto kStatusLimit = 3s;
// The whole Ollama step: its three requests share it. The first request of
// a cold start (the client's thread, the system's socket layer, a cold
// Wine) and a loaded machine took most of a 5 s limit of each request, and
// once in two runs under Wine more of it: the version request failed and
// the report named no version although Ollama answered. A local server
// that answers at all answers well within this; one that does not still
// ends the step.
constexpr auto kOllamaLimit = 30s;
constexpr std::string_view kDash = " \xe2\x80\x94 ";

// The report as it is written: report.txt and the log's tail, and what the
// console shows.
class Report {
 public:
  explicit Report(std::vector<std::string> secrets) : secrets_(std::move(secrets)) {}

  void section(std::string_view title) {
    if (!text_.empty()) text_ += "\n";
    text_ += "== " + std::string(title) + " ==\n";
  }
  void line(std::string_view l) { text_ += redactText(l, secrets_) + "\n"; }
  // A line whose secrets are already out (the settings' list).
  void finishedLine(std::string_view l) { text_ += std::string(l) + "\n"; }
  // A check: on the console and in the report.
  void check(const std::string& l, bool passed) {
    line(l);
    (void)stdoutWriter()->write(redactText(l, secrets_) + "\n");
    if (!passed) allPassed_ = false;
  }
  const std::string& text() const { return text_; }
  bool allPassed() const { return allPassed_; }

 private:
  std::vector<std::string> secrets_;
  std::string text_;
  bool allPassed_ = true;
};

std::string defaultFolder() {
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  return joinPath(tempDir(), fmt::format("tarnwick-diag-{:%Y%m%d-%H%M%S}", now));
}

void describeAgent(Report& r) {
  r.section("agent");
  r.line(fmt::format("{} {}", identity::kProgramName, version));
  r.line(fmt::format("build: {}/{}", buildOS, buildArch));
  r.line("system: " + osDescription());
  if (auto gpu = detectGpu()) {
    r.line(fmt::format("GPU: {} ({} MiB)", gpu->Name, gpu->VramMb));
  } else {
    r.line("GPU: " + gpu.error().message());
  }
}

void describeSettings(Report& r, const DiagSettings& input) {
  r.section("settings");
  for (const auto& l : settingsLines(input.table, input.settings)) r.finishedLine(l);
}

// The running agent's own view, over the control pipe: only the service
// serves one.
void describeService(Report& r, const Settings& settings) {
  r.section("service");
  auto [ctx, release] = withTimeout(Context::background(), kStatusLimit);
  auto status = dialIPC(ctx, settings.ControlAddress, "status");
  release();
  if (!status) {
    r.line(fmt::format("no agent answers on {}: {}", settings.ControlAddress,
                       status.error().message()));
    r.line("(the service is stopped or not installed, or the agent runs in the foreground)");
    return;
  }
  r.line("the service answers on " + settings.ControlAddress + ":");
  r.line("state: " + std::string(status->State));
  if (!status->GPU.empty()) r.line("gpu: " + status->GPU);
  r.line("models: " + join(status->Models, ", "));
  if (!status->Error.empty()) r.line("error: " + status->Error);
  if (!status->PausedWhile.empty()) r.line("paused while: " + status->PausedWhile);
}

Result<std::string> getBody(const Context& ctx, net::HttpClient& http, const std::string& url) {
  auto resp = http.send(ctx, {"GET", url, {}, {}});
  Result<std::string> out = Unexpected(Error());
  if (!resp) {
    out = Unexpected(resp.error());
  } else {
    std::string body;
    char buf[16 * 1024];
    for (;;) {
      auto n = (*resp)->read(buf);
      if (!n) {
        out = Unexpected(n.error());
        break;
      }
      if (*n == 0) {
        out = (*resp)->status() == 200
                  ? Result<std::string>(std::move(body))
                  : Unexpected(Error(fmt::format("GET {}: status {}", url, (*resp)->status())));
        break;
      }
      body.append(buf, *n);
    }
  }
  return out;
}

// Ollama's version from the answer to /api/version, or why there is none.
std::string versionOf(std::string_view body) {
  std::string version;
  Error err = json::decodeObject(body, [&](std::string_view key, const json::Raw& v) {
    return key == "version" ? json::decode(v, version) : Error();
  });
  if (err) return "unknown (the answer to /api/version: " + err.message() + ")";
  if (version.empty()) return "unknown (the answer to /api/version names none)";
  return version;
}

void checkOllama(Report& r, const Settings& settings) {
  r.section("Ollama");
  auto base = ollamaBaseFor(settings.OllamaHost);
  if (!base) {
    r.check("Ollama: FAILED" + std::string(kDash) + base.error().message(), false);
    return;
  }
  auto http = net::newPlainHttpClient();
  auto [ctx, cancel] = withTimeout(Context::background(), kOllamaLimit);
  ScopeExit releaseAtEnd([release = cancel] { release(); });
  const auto start = Clock::now();
  auto versionBody = getBody(ctx, *http, *base + "/api/version");
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  if (!versionBody) {
    r.check(fmt::format("Ollama at {}: FAILED after {} ms{}{}", *base, ms.count(), kDash,
                        notRunningOr(versionBody.error(), *base).message()),
            false);
    return;
  }
  auto list = [&](std::string_view path) -> std::string {
    auto body = getBody(ctx, *http, *base + std::string(path));
    if (!body) return body.error().message();
    auto names = decodeModelNames(*body);
    if (!names) return names.error().message();
    return names->empty() ? std::string("none") : join(*names, ", ");
  };
  const std::string installed = list("/api/tags");
  const std::string running = list("/api/ps");
  r.check(fmt::format("Ollama at {}: passed in {} ms{}version {}", *base, ms.count(), kDash,
                      versionOf(*versionBody)),
          true);
  r.line("installed models: " + installed);
  r.line("running models: " + running);
}

// What the agent's own connections trust, built by the same code as theirs.
Trust trustFor(const Settings& settings) {
  net::Trust loaded = net::loadTrust(settings.CAFile);
  return {loaded.system, loaded.withCaFile, loaded.systemError};
}

void checkServer(Report& r, const LadderTarget& target, const Trust& trust) {
  r.section(target.label + " (" + target.url + ")");
  for (const LadderStep& step : runLadder(target, trust, kStepLimit)) {
    r.check(stepLine(target.label, step), step.outcome != StepOutcome::failed);
    for (const auto& more : step.more) r.line("    " + more);
  }
}

std::string logTail(const std::vector<std::string>& secrets, std::string& note) {
  const std::string path = dataPath("agent.log");
  auto text = readFile(path);
  if (!text) {
    note = fmt::format("no log at {}: {}", path, text.error().message());
    return {};
  }
  note = fmt::format("the last {} lines of {} (agent-log.txt)", kLogTailLines, path);
  return redactText(lastLines(*text, kLogTailLines), secrets);
}

}  // namespace

std::string lastLines(std::string_view text, std::size_t n) {
  if (n == 0) return {};
  // A final line feed ends the last line rather than starting another.
  std::size_t end = text.size();
  if (end > 0 && text[end - 1] == '\n') --end;
  std::size_t seen = 0;
  for (std::size_t i = end; i > 0; --i) {
    if (text[i - 1] == '\n' && ++seen == n) return std::string(text.substr(i));
  }
  return std::string(text);
}

int runDiag(const DiagSettings& input, const std::string& folderArg) {
  setLogOutput(stderrWriter());
  const Settings& settings = input.settings;
  const std::string folder = folderArg.empty() ? defaultFolder() : folderArg;
  if (Error e = makeDirs(folder, 0700)) {
    logf("diag: cannot make the report folder: {}", e.message());
    return 2;
  }
  const auto secrets = secretsOf(input.table, settings);
  Report r(secrets);
  // First, on the console too: what follows checks these settings.
  r.check("settings: " + input.whose, true);
  describeAgent(r);
  describeSettings(r, input);
  describeService(r, settings);
  checkOllama(r, settings);
  const Trust trust = trustFor(settings);
  checkServer(r, {"broker", settings.BrokerURL, true}, trust);
  checkServer(r, {"account service", settings.AuthURL, false}, trust);

  std::string note;
  const std::string tail = logTail(secrets, note);
  r.section("log");
  r.line(note);

  for (const auto& [name, data] :
       {std::pair<std::string, std::string>{"report.txt", r.text()}, {"agent-log.txt", tail}}) {
    if (name == "agent-log.txt" && data.empty()) continue;
    if (Error e = writeNewFile(joinPath(folder, name), data, 0600)) {
      logf("diag: cannot write the report: {}", e.message());
      return 2;
    }
  }
  (void)stdoutWriter()->write(fmt::format("report: {}\n", folder));
  return r.allPassed() ? 0 : 1;
}

}  // namespace tw
