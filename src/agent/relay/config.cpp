/*
 * Turns the settings into the shared record that connection attempts read, and guards its access
 * token so that readers may overlap but a writer is alone.
 */
#include "agent/relay/config.hpp"

#include <mutex>

namespace tw {

std::string Config::Token() const {
  std::shared_lock lock(mu);
  // Copied while the lock is held, so a later SetToken cannot alter the caller's string.
  return accessToken;
}

void Config::SetToken(std::string token) {
  std::unique_lock lock(mu);
  accessToken = std::move(token);
}

std::shared_ptr<Config> loadConfig(const Settings& settings,
                                   std::shared_ptr<const net::RootStore> roots) {
  auto cfg = std::make_shared<Config>();
  cfg->BrokerURL = settings.BrokerURL;
  cfg->AgentID = settings.AgentID;
  cfg->GPUName = settings.GPUName.empty() ? std::string(kDefaultGPUName) : settings.GPUName;
  cfg->VRAMMb = settings.VRAMMb.value_or(0);
  cfg->MaxConcurrency = 1;
  cfg->SetToken(settings.AccessToken);
  cfg->RootCAs = std::move(roots);
  return cfg;
}

}  // namespace tw
