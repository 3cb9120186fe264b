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

}  // namespace

Settings readSettings() {
  Settings s;
  s.BrokerURL = envOr("TW_BROKER_URL", kDefaultBrokerURL);
  s.AgentID = envOr("TW_AGENT_ID", kDefaultAgentID);
  s.GPUName = envOr("TW_GPU", "");
  if (auto vram = getEnv("TW_VRAM_MB")) {
    if (auto mb = parseWhole(*vram); mb && *mb >= 0) {
      s.VRAMMb = *mb;
    } else {
      s.Warnings.push_back("TW_VRAM_MB: not a whole number of MiB: " + quote(*vram) +
                           " (the detected memory is used)");
    }
  }
  s.AccessToken = envOr("TW_ACCESS_TOKEN", "");
  s.AuthURL = envOr("TW_AUTH_URL", kDefaultAuthURL);
  s.SecretFile = envOr("TW_SECRET_FILE", dataPath("secret.json"));
  s.SecretBackend = envOr("TW_SECRET_BACKEND", "");
  s.UpdateURL = envOr("TW_UPDATE_URL", "");
  s.UpdateStageDir = envOr("TW_UPDATE_STAGE_DIR", dataPath("staged"));
  s.ControlAddress = controlAddressFor(getEnv("TW_CONTROL_SOCKET"));
  s.OllamaHost = envOr("OLLAMA_HOST", "");
  s.CAFile = envOr("TW_CA_FILE", "");
  s.PauseWhile = envOr("TW_PAUSE_WHILE", "");
  if (auto after = getEnv("TW_RESUME_AFTER")) {
    if (auto secs = parseWhole(*after); secs && *secs >= 0 && *secs <= kMaxResumeAfter) {
      s.ResumeAfter = std::chrono::seconds(*secs);
    } else {
      s.Warnings.push_back("TW_RESUME_AFTER: not a whole number of seconds from 0 to " +
                           std::to_string(kMaxResumeAfter) + ": " + quote(*after) +
                           " (60 is used)");
    }
  }
  return s;
}

}  // namespace tw
