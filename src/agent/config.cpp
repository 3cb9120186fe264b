#include "agent/config.hpp"

#include <mutex>

#include "base/env.hpp"

namespace tw {

const Error errNotEnrolled("not enrolled: no refresh token");

std::string Config::Token() const {
  std::shared_lock lock(mu);
  return accessToken;
}

void Config::SetToken(std::string token) {
  std::unique_lock lock(mu);
  accessToken = std::move(token);
}

std::shared_ptr<Config> loadConfig() {
  auto cfg = std::make_shared<Config>();
  cfg->BrokerURL = envOr("TW_BROKER_URL", kDefaultBrokerURL);
  cfg->AgentID = envOr("TW_AGENT_ID", kDefaultAgentID);
  cfg->GPUName = envOr("TW_GPU", kDefaultGPUName);
  cfg->VRAMMb = 0;
  cfg->MaxConcurrency = 1;
  cfg->SetToken(envOr("TW_ACCESS_TOKEN", ""));
  if (auto roots = net::loadSystemRoots()) cfg->RootCAs = *roots;
  return cfg;
}

}  // namespace tw
