#include "agent/token.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "agent/logging.hpp"

namespace tw {

tokenManager::tokenManager(std::shared_ptr<authClient> a, std::shared_ptr<SecretStore> s, Config& c)
    : auth(std::move(a)), store(std::move(s)), cfg(c) {}

Result<std::string> tokenManager::Access(const Context& ctx) {
  bool fresh;
  {
    std::lock_guard lock(mu);
    fresh = !cfg.Token().empty() && expiry - Clock::now() > kTokenFreshMargin;
  }
  if (fresh) return cfg.Token();
  return Refresh(ctx);
}

Result<std::string> tokenManager::Refresh(const Context& ctx) {
  std::lock_guard lock(mu);
  auto refreshToken = store->GetRefresh();
  if (!refreshToken) return Unexpected(refreshToken.error());
  if (refreshToken->empty()) return Unexpected(errNotEnrolled);

  std::string accessToken, rotated;
  std::int64_t expiresIn = 0;
  auto [status, err] = auth->postJSON(
      ctx, "/token", jsonObjectOf("refresh_token", *refreshToken),
      {{"access_token", [&](const json::Raw& v) { return json::decode(v, accessToken); }},
       {"refresh_token", [&](const json::Raw& v) { return json::decode(v, rotated); }},
       {"expires_in", [&](const json::Raw& v) { return json::decode(v, expiresIn); }}});
  if (err) return Unexpected(err);
  if (status != 200 || accessToken.empty()) {
    return Unexpected(Error(fmt::format("token exchange failed: status {}", status)));
  }
  // The rotated refresh token is filed before the access token is
  // published: if it cannot be kept, the old one stays valid for the next
  // try and the new access token is dropped.
  if (!rotated.empty()) {
    if (Error e = store->SetRefresh(rotated)) return Unexpected(e);
  }
  cfg.SetToken(accessToken);
  // Bounded so that a wild expires_in cannot overflow the clock.
  expiry = Clock::now() + boundedSeconds(expiresIn);
  return accessToken;
}

void attachTokenManager(Config& cfg, statusTracker& tracker) {
  std::shared_ptr<SecretStore> store = newSecretStore(cfg.AgentID, secretFilePath());
  auto auth = newAuthClient(authBaseURL());
  cfg.TokenMgr = std::make_shared<tokenManager>(auth, store, cfg);
  auto stored = store->GetRefresh();
  if (!stored || stored->empty()) {
    tracker.setState(kStateUnenrolled);
    logMessage(
        "device not enrolled \xe2\x80\x94 run 'agent -enroll' or use the tray's Connect action");
  }
}

}  // namespace tw
