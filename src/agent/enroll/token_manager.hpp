#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "agent/core/settings.hpp"
#include "agent/core/status.hpp"
#include "agent/core/token_source.hpp"
#include "agent/enroll/enroll.hpp"
#include "agent/secrets/secret_store.hpp"
#include "base/context.hpp"

namespace tw {

// An access token counts as fresh only with more than this left.
inline constexpr auto kTokenFreshMargin = std::chrono::seconds(120);

// Turns the stored refresh token into access tokens. One refresh at a time:
// mu is held across the exchange and the store calls, and it is the only
// lock under which another (the file store's) is taken.
class tokenManager final : public TokenSource {
 public:
  tokenManager(std::shared_ptr<authClient> auth, std::shared_ptr<SecretStore> store);

  Result<std::string> Access(const Context& ctx) override;
  Result<std::string> Refresh(const Context& ctx) override;

  // The access token last obtained; empty before the first.
  std::string Token() const;

 private:
  std::shared_ptr<authClient> auth;
  std::shared_ptr<SecretStore> store;
  mutable std::mutex mu;
  std::string accessToken;
  Clock::time_point expiry{};  // the clock's epoch: in the past
};

// The start-up step when no static token is configured: the store and the
// client the settings name, and a manager over them; "unenrolled" in
// tracker when no refresh token is stored. Never fails: problems show up at
// the first connection attempt.
std::shared_ptr<tokenManager> newTokenManager(const Settings& settings, statusTracker& tracker,
                                              std::shared_ptr<const net::RootStore> roots);

}  // namespace tw
