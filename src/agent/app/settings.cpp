#include "agent/app/settings.hpp"

#include "agent/control/ipc.hpp"
#include "agent/core/paths.hpp"
#include "base/env.hpp"

namespace tw {

Settings readSettings() {
  Settings s;
  s.BrokerURL = envOr("TW_BROKER_URL", kDefaultBrokerURL);
  s.AgentID = envOr("TW_AGENT_ID", kDefaultAgentID);
  s.GPUName = envOr("TW_GPU", kDefaultGPUName);
  s.AccessToken = envOr("TW_ACCESS_TOKEN", "");
  s.AuthURL = envOr("TW_AUTH_URL", kDefaultAuthURL);
  s.SecretFile = envOr("TW_SECRET_FILE", dataPath("secret.json"));
  s.SecretBackend = envOr("TW_SECRET_BACKEND", "");
  s.UpdateURL = envOr("TW_UPDATE_URL", "");
  s.UpdateStageDir = envOr("TW_UPDATE_STAGE_DIR", dataPath("staged"));
  s.ControlAddress = controlAddressFor(getEnv("TW_CONTROL_SOCKET"));
  s.OllamaHost = envOr("OLLAMA_HOST", "");
  return s;
}

}  // namespace tw
