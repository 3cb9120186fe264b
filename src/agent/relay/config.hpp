#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>

#include "agent/core/settings.hpp"
#include "agent/core/token_source.hpp"
#include "net/tls.hpp"

namespace tw {

// What the connection supervisor works with: the settings it presents to
// the broker, the trust anchors for the broker's certificate and the token
// source. Written while it is built, read-only afterwards but for the
// static access token, which has a lock of its own.
class Config {
 public:
  std::string BrokerURL;
  std::string AgentID;
  std::string GPUName;
  std::int64_t VRAMMb = 0;
  std::int64_t MaxConcurrency = 1;
  std::shared_ptr<const net::RootStore> RootCAs;  // null: the system's defaults
  // Where access tokens come from; null: the static token, which nothing
  // refreshes. Not owned: whoever attaches it keeps it alive while the
  // supervisor runs.
  TokenSource* TokenMgr = nullptr;

  std::string Token() const;
  void SetToken(std::string token);

 private:
  mutable std::shared_mutex mu;
  std::string accessToken;
};

// The supervisor's record for settings: the broker, the agent id, the GPU
// name and memory as configured ("unknown" and 0 when they are not; the
// agent's start fills in what it detects), the static access token (if
// any), and roots: the anchors every connection of the agent trusts (null:
// the system's defaults). Never fails.
std::shared_ptr<Config> loadConfig(const Settings& settings,
                                   std::shared_ptr<const net::RootStore> roots);

}  // namespace tw
