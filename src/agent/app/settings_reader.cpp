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

// The rows' shows: the record's value for each setting.
std::string showNumber(std::optional<std::int64_t> n) { return n ? std::to_string(*n) : ""; }

const SettingInfo kSettings[] = {
    {.name = "TW_BROKER_URL",
     .meaning = "the broker's WebSocket address (ws:// or wss://)",
     .fallback = brokerFallback,
     .whenUnset = "",
     .hidden = false,
     .store = [](Settings& s, const std::string& v) { s.BrokerURL = v; },
     .secrecy = Secrecy::plain,
     .show = [](const Settings& s) { return s.BrokerURL; }},
    {.name = "TW_AGENT_ID",
     .meaning = "this machine's identity towards the broker and the secret store",
     .fallback = agentIdFallback,
     .whenUnset = "",
     .hidden = false,
     .store = [](Settings& s, const std::string& v) { s.AgentID = v; },
     .secrecy = Secrecy::plain,
     .show = [](const Settings& s) { return s.AgentID; }},
    {.name = "TW_GPU",
     .meaning = "the GPU name the agent advertises",
     .fallback = none,
     .whenUnset = "the GPU found on this machine, else \"unknown\"",
     .hidden = false,
     .store = [](Settings& s, const std::string& v) { s.GPUName = v; },
     .secrecy = Secrecy::plain,
     .show = [](const Settings& s) { return s.GPUName; }},
    {.name = "TW_VRAM_MB",
     .meaning = "the GPU memory in MiB the agent advertises",
     .fallback = none,
     .whenUnset = "the memory of the GPU found on this machine",
     .hidden = false,
     .store =
         [](Settings& s, const std::string& v) {
           if (v.empty()) return;
           if (auto mb = parseWhole(v); mb && *mb >= 0) {
             s.VRAMMb = *mb;
           } else {
             s.Warnings.push_back("TW_VRAM_MB: not a whole number of MiB: " + quote(v) +
                                  " (the detected memory is used)");
           }
         },
     .secrecy = Secrecy::plain,
     .show = [](const Settings& s) { return showNumber(s.VRAMMb); }},
    {.name = "TW_ACCESS_TOKEN",
     .meaning = "a static access token: dev mode, no enrollment and no refresh",
     .fallback = none,
     .whenUnset = "none: the enrolled machine's tokens",
     .hidden = false,
     .store = [](Settings& s, const std::string& v) { s.AccessToken = v; },
     .secrecy = Secrecy::secret,
     .show = [](const Settings& s) { return s.AccessToken; }},
    {.name = "TW_AUTH_URL",
     .meaning = "the account service's address (enrollment and tokens)",
     .fallback = authFallback,
     .whenUnset = "",
     .hidden = false,
     .store = [](Settings& s, const std::string& v) { s.AuthURL = v; },
     .secrecy = Secrecy::plain,
     .show = [](const Settings& s) { return s.AuthURL; }},
    // The path of the file that holds the secret, not the secret.
    {.name = "TW_SECRET_FILE",
     .meaning = "the encrypted file that may hold the refresh token",
     .fallback = secretFileFallback,
     .whenUnset = "",
     .hidden = false,
     .store = [](Settings& s, const std::string& v) { s.SecretFile = v; },
     .secrecy = Secrecy::plain,
     .show = [](const Settings& s) { return s.SecretFile; }},
    {.name = "TW_SECRET_BACKEND",
     .meaning = "where the refresh token is kept: \"file\" or \"keyring\"",
     .fallback = none,
     .whenUnset = "automatic: the system's credential store, else the file",
     .hidden = false,
     .store = [](Settings& s, const std::string& v) { s.SecretBackend = v; },
     .secrecy = Secrecy::plain,
     .show = [](const Settings& s) { return s.SecretBackend; }},
    {.name = "TW_UPDATE_URL",
     .meaning = "the signed release manifest's address",
     .fallback = none,
     .whenUnset = "none: no update checks",
     .hidden = false,
     .store = [](Settings& s, const std::string& v) { s.UpdateURL = v; },
     .secrecy = Secrecy::plain,
     .show = [](const Settings& s) { return s.UpdateURL; }},
    {.name = "TW_UPDATE_STAGE_DIR",
     .meaning = "where verified newer builds are staged",
     .fallback = stageDirFallback,
     .whenUnset = "",
     .hidden = false,
     .store = [](Settings& s, const std::string& v) { s.UpdateStageDir = v; },
     .secrecy = Secrecy::plain,
     .show = [](const Settings& s) { return s.UpdateStageDir; }},
    {.name = "TW_CONTROL_SOCKET",
     .meaning = "the control socket's path (Linux; on Windows the control pipe's name is fixed)",
     .fallback = controlFallback,
     .whenUnset = "",
     .hidden = false,
     .store = [](Settings& s, const std::string& v) { s.ControlAddress = controlAddressFor(v); },
     .secrecy = Secrecy::plain,
     .show = [](const Settings& s) { return s.ControlAddress; }},
    {.name = "OLLAMA_HOST",
     .meaning = "where Ollama listens, read as Ollama's own tools read it",
     .fallback = none,
     .whenUnset = "http://127.0.0.1:11434",
     .hidden = false,
     .store = [](Settings& s, const std::string& v) { s.OllamaHost = v; },
     .secrecy = Secrecy::plain,
     .show = [](const Settings& s) { return s.OllamaHost; }},
    // The path of a file of public certificates.
    {.name = "TW_CA_FILE",
     .meaning = "a PEM file of certificates every connection trusts besides the system's roots",
     .fallback = none,
     .whenUnset = "none: the system's roots alone",
     .hidden = false,
     .store = [](Settings& s, const std::string& v) { s.CAFile = v; },
     .secrecy = Secrecy::plain,
     .show = [](const Settings& s) { return s.CAFile; }},
    {.name = "TW_PAUSE_WHILE",
     .meaning =
         "programs during which the agent steps aside, comma-separated (\"game.exe, obs64.exe\")",
     .fallback = none,
     .whenUnset = "none",
     .hidden = false,
     .store = [](Settings& s, const std::string& v) { s.PauseWhile = v; },
     .secrecy = Secrecy::plain,
     .show = [](const Settings& s) { return s.PauseWhile; }},
    {.name = "TW_RESUME_AFTER",
     .meaning = "seconds none of those programs must have run before serving again",
     .fallback = resumeAfterFallback,
     .whenUnset = "",
     .hidden = false,
     .store =
         [](Settings& s, const std::string& v) {
           if (auto secs = parseWhole(v); secs && *secs <= kMaxResumeAfter) {
             s.ResumeAfter = std::chrono::seconds(*secs);
           } else {
             s.Warnings.push_back("TW_RESUME_AFTER: not a whole number of seconds from 0 to " +
                                  std::to_string(kMaxResumeAfter) + ": " + quote(v) + " (" +
                                  resumeAfterFallback() + " is used)");
           }
         },
     .secrecy = Secrecy::plain,
     .show = [](const Settings& s) { return std::to_string(s.ResumeAfter.count()); }},
    // Tests make the service's log move aside after a few lines.
    {.name = "TW_LOG_MAX_BYTES",
     .meaning = "the size past which the service's log file is moved aside",
     .fallback = logMaxFallback,
     .whenUnset = "",
     .hidden = true,
     .store =
         [](Settings& s, const std::string& v) {
           if (auto bytes = parseWhole(v); bytes && *bytes > 0) {
             s.LogMaxBytes = static_cast<std::uint64_t>(*bytes);
           } else {
             s.Warnings.push_back("TW_LOG_MAX_BYTES: not a whole number of bytes above 0: " +
                                  quote(v) + " (" + logMaxFallback() + " is used)");
           }
         },
     .secrecy = Secrecy::plain,
     .show = [](const Settings& s) { return std::to_string(s.LogMaxBytes); }},
};

// Fills the record from lookup(name): a variable's value, empty when unset.
template <class Lookup>
Settings readWith(const Lookup& lookup) {
  Settings s;
  for (const SettingInfo& setting : kSettings) {
    std::string value = lookup(setting.name);
    setting.store(s, value.empty() ? setting.fallback() : value);
  }
  return s;
}

}  // namespace

std::span<const SettingInfo> settingsTable() { return kSettings; }

Settings readSettings() {
  return readWith([](std::string_view name) { return envOr(name, ""); });
}

Settings readSettingsFrom(const EnvValues& values) {
  return readWith([&values](std::string_view name) {
    auto it = values.find(name);
    return it == values.end() ? std::string() : it->second;
  });
}

}  // namespace tw
