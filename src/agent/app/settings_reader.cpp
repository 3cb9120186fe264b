#include "agent/app/settings_reader.hpp"

#include <charconv>
#include <optional>

#include "agent/control/ipc.hpp"
#include "agent/core/paths.hpp"
#include "base/env.hpp"
#include "base/text.hpp"

namespace tw {

namespace {

// A day: longer is no resume delay anyone means.
constexpr std::int64_t kMaxResumeAfter = 24 * 3600;

// A whole number in decimal digits alone (no sign, no blanks).
std::optional<std::int64_t> parseWhole(std::string_view text) {
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || text.front() == '-' || ec != std::errc() ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

std::string none() { return {}; }

// The rows' fallbacks: a value or a computed path, kept beside the
// variable's name so that readSettings and -help cannot part ways.
std::string brokerFallback() { return kDefaultBrokerURL; }
std::string agentIdFallback() { return kDefaultAgentID; }
std::string authFallback() { return kDefaultAuthURL; }
std::string secretFileFallback() { return dataPath("secret.json"); }
std::string stageDirFallback() { return dataPath("staged"); }
std::string controlFallback() { return controlAddressFor(std::nullopt); }
std::string resumeAfterFallback() { return std::to_string(kDefaultResumeAfter.count()); }
std::string logMaxFallback() { return std::to_string(kDefaultLogMaxBytes); }

const SettingInfo kSettings[] = {
    {"TW_BROKER_URL", "the broker's WebSocket address (ws:// or wss://)", brokerFallback, "",
     false, [](Settings& s, const std::string& v) { s.BrokerURL = v; }},
    {"TW_AGENT_ID", "this machine's identity towards the broker and the secret store",
     agentIdFallback, "", false, [](Settings& s, const std::string& v) { s.AgentID = v; }},
    {"TW_GPU", "the GPU name the agent advertises", none,
     "the GPU found on this machine, else \"unknown\"", false,
     [](Settings& s, const std::string& v) { s.GPUName = v; }},
    {"TW_VRAM_MB", "the GPU memory in MiB the agent advertises", none,
     "the memory of the GPU found on this machine", false,
     [](Settings& s, const std::string& v) {
       if (v.empty()) return;
       if (auto mb = parseWhole(v); mb && *mb >= 0) {
         s.VRAMMb = *mb;
       } else {
         s.Warnings.push_back("TW_VRAM_MB: not a whole number of MiB: " + quote(v) +
                              " (the detected memory is used)");
       }
     }},
    {"TW_ACCESS_TOKEN", "a static access token: dev mode, no enrollment and no refresh", none,
     "none: the enrolled machine's tokens", false,
     [](Settings& s, const std::string& v) { s.AccessToken = v; }},
    {"TW_AUTH_URL", "the account service's address (enrollment and tokens)", authFallback, "",
     false, [](Settings& s, const std::string& v) { s.AuthURL = v; }},
    {"TW_SECRET_FILE", "the encrypted file that may hold the refresh token", secretFileFallback,
     "", false, [](Settings& s, const std::string& v) { s.SecretFile = v; }},
    {"TW_SECRET_BACKEND", "where the refresh token is kept: \"file\" or \"keyring\"", none,
     "automatic: the system's credential store, else the file", false,
     [](Settings& s, const std::string& v) { s.SecretBackend = v; }},
    {"TW_UPDATE_URL", "the signed release manifest's address", none,
     "none: no update checks", false,
     [](Settings& s, const std::string& v) { s.UpdateURL = v; }},
    {"TW_UPDATE_STAGE_DIR", "where verified newer builds are staged", stageDirFallback, "",
     false, [](Settings& s, const std::string& v) { s.UpdateStageDir = v; }},
    {"TW_CONTROL_SOCKET",
     "the control socket's path (Linux; on Windows the control pipe's name is fixed)",
     controlFallback, "", false,
     [](Settings& s, const std::string& v) { s.ControlAddress = controlAddressFor(v); }},
    {"OLLAMA_HOST", "where Ollama listens, read as Ollama's own tools read it", none,
     "http://127.0.0.1:11434", false, [](Settings& s, const std::string& v) { s.OllamaHost = v; }},
    {"TW_CA_FILE",
     "a PEM file of certificates every connection trusts besides the system's roots",
     none, "none: the system's roots alone", false,
     [](Settings& s, const std::string& v) { s.CAFile = v; }},
    {"TW_PAUSE_WHILE",
     "programs during which the agent steps aside, comma-separated (\"game.exe, obs64.exe\")",
     none, "none", false, [](Settings& s, const std::string& v) { s.PauseWhile = v; }},
    {"TW_RESUME_AFTER", "seconds none of those programs must have run before serving again",
     resumeAfterFallback, "", false,
     [](Settings& s, const std::string& v) {
       if (auto secs = parseWhole(v); secs && *secs <= kMaxResumeAfter) {
         s.ResumeAfter = std::chrono::seconds(*secs);
       } else {
         s.Warnings.push_back("TW_RESUME_AFTER: not a whole number of seconds from 0 to " +
                              std::to_string(kMaxResumeAfter) + ": " + quote(v) + " (" +
                              resumeAfterFallback() + " is used)");
       }
     }},
    // Tests make the service's log move aside after a few lines.
    {"TW_LOG_MAX_BYTES", "the size past which the service's log file is moved aside",
     logMaxFallback, "", true,
     [](Settings& s, const std::string& v) {
       if (auto bytes = parseWhole(v); bytes && *bytes > 0) {
         s.LogMaxBytes = static_cast<std::uint64_t>(*bytes);
       } else {
         s.Warnings.push_back("TW_LOG_MAX_BYTES: not a whole number of bytes above 0: " +
                              quote(v) + " (" + logMaxFallback() + " is used)");
       }
     }},
};

}  // namespace

std::span<const SettingInfo> settingsTable() { return kSettings; }

Settings readSettings() {
  Settings s;
  for (const SettingInfo& setting : kSettings) {
    setting.store(s, envOr(setting.name, setting.fallback()));
  }
  return s;
}

}  // namespace tw
