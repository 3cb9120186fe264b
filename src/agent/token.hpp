#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "agent/config.hpp"
#include "agent/enroll.hpp"
#include "agent/secretstore.hpp"
#include "agent/status.hpp"
#include "base/context.hpp"

namespace tw {

// An access token counts as fresh only with more than this left.
inline constexpr auto kTokenFreshMargin = std::chrono::seconds(120);

// Turns the stored refresh token into access tokens and publishes them in
// the settings. One refresh at a time: mu is held across the exchange and
// the store calls, and it is the only lock under which another (the
// settings' or the file store's) is taken.
class tokenManager final : public TokenSource {
 public:
  // cfg owns this manager (TokenMgr), so it is held by reference.
  tokenManager(std::shared_ptr<authClient> auth, std::shared_ptr<SecretStore> store, Config& cfg);

  Result<std::string> Access(const Context& ctx) override;
  Result<std::string> Refresh(const Context& ctx) override;

 private:
  std::shared_ptr<authClient> auth;
  std::shared_ptr<SecretStore> store;
  Config& cfg;
  std::mutex mu;
  Clock::time_point expiry{};  // the clock's epoch: in the past
};

// The start-up step when no static token is configured: store, client and
// manager attached to cfg.TokenMgr; "unenrolled" in tracker when no refresh
// token is stored. Never fails: problems show up at the first connection
// attempt.
void attachTokenManager(Config& cfg, statusTracker& tracker);

}  // namespace tw
