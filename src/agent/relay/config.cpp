#include "agent/relay/config.hpp"

#include <mutex>

#include "agent/core/logging.hpp"
#include "base/fs.hpp"

namespace tw {

std::string Config::Token() const {
  std::shared_lock lock(mu);
  return accessToken;
}

void Config::SetToken(std::string token) {
  std::unique_lock lock(mu);
  accessToken = std::move(token);
}

Result<std::shared_ptr<const net::RootStore>> brokerRoots(
    const std::shared_ptr<const net::RootStore>& system, const std::string& caFile) {
  auto pem = readFile(caFile);
  if (!pem) return Unexpected(pem.error());
  auto roots = system ? net::withExtraAnchors(*system, *pem) : net::rootStoreFromPem(*pem);
  if (!roots) return Unexpected(wrap(caFile, roots.error()));
  return roots;
}

std::shared_ptr<Config> loadConfig(const Settings& settings) {
  auto cfg = std::make_shared<Config>();
  cfg->BrokerURL = settings.BrokerURL;
  cfg->AgentID = settings.AgentID;
  cfg->GPUName = settings.GPUName.empty() ? std::string(kDefaultGPUName) : settings.GPUName;
  cfg->VRAMMb = settings.VRAMMb.value_or(0);
  cfg->MaxConcurrency = 1;
  cfg->SetToken(settings.AccessToken);
  if (auto roots = net::loadSystemRoots()) cfg->RootCAs = *roots;
  if (!settings.CAFile.empty()) {
    auto roots = brokerRoots(cfg->RootCAs, settings.CAFile);
    if (roots) {
      cfg->RootCAs = *roots;
    } else {
      logf("TW_CA_FILE: {} (the system's roots alone are trusted)", roots.error().message());
    }
  }
  return cfg;
}

}  // namespace tw
