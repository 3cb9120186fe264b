#include "agent/enroll/token_manager.hpp"

#include <fmt/format.h>

#include "agent/core/logging.hpp"
#include "agent/secrets/selection.hpp"
#include "net/server_clock.hpp"

namespace tw {

namespace {

// The account service's answer to a token exchange.
struct TokenAnswer {
  std::string AccessToken;
  std::string RefreshToken;  // rotated: replaces the stored one when given
  std::int64_t ExpiresIn = 0;
};

constexpr auto kTokenAnswer = json::record<TokenAnswer>("token exchange")
                                  .field("access_token", &TokenAnswer::AccessToken)
                                  .field("refresh_token", &TokenAnswer::RefreshToken)
                                  .field("expires_in", &TokenAnswer::ExpiresIn);

}  // namespace

tokenManager::tokenManager(std::shared_ptr<authClient> a, std::shared_ptr<SecretStore> s)
    : auth(std::move(a)), store(std::move(s)) {}

std::string tokenManager::Token() const {
  std::lock_guard lock(mu);
  return accessToken;
}

Result<std::string> tokenManager::Access(const Context& ctx) {
  {
    std::lock_guard lock(mu);
    if (!accessToken.empty() && expiry - Clock::now() > kTokenFreshMargin) return accessToken;
  }
  return Refresh(ctx);
}

Result<std::string> tokenManager::Refresh(const Context& ctx) {
  std::lock_guard lock(mu);
  auto refreshToken = store->GetRefresh();
  if (!refreshToken) return Unexpected(refreshToken.error());
  if (refreshToken->empty()) return Unexpected(errNotEnrolled);

  TokenAnswer answer;
  std::optional<std::chrono::seconds> offset;
  auto [status, err] = auth->postJSON(ctx, "/token", jsonObjectOf("refresh_token", *refreshToken),
                                      kTokenAnswer, answer, &offset);
  if (err) return Unexpected(err);
  if (status != 200 || answer.AccessToken.empty()) {
    std::string text = fmt::format("token exchange failed: status {}", status);
    // A refusal while the clocks disagree: the token looked expired, or not
    // yet valid, to the service.
    if (status >= 400 && status < 500) {
      if (auto note = net::clockNote(offset)) text += " \xe2\x80\x94 " + *note;
    }
    return Unexpected(Error(text));
  }
  // The rotated refresh token is filed before the access token is
  // published: if it cannot be kept, the old one stays valid for the next
  // try and the new access token is dropped.
  if (!answer.RefreshToken.empty()) {
    if (Error e = store->SetRefresh(answer.RefreshToken)) return Unexpected(e);
  }
  accessToken = answer.AccessToken;
  // Bounded so that a wild expires_in cannot overflow the clock.
  expiry = Clock::now() + boundedSeconds(answer.ExpiresIn);
  return std::move(answer.AccessToken);
}

std::shared_ptr<tokenManager> newTokenManager(const Settings& settings, statusTracker& tracker,
                                              std::shared_ptr<const net::RootStore> roots) {
  std::shared_ptr<SecretStore> store =
      newSecretStore(settings.AgentID, settings.SecretFile, settings.SecretBackend);
  auto manager =
      std::make_shared<tokenManager>(newAuthClient(settings.AuthURL, std::move(roots)), store);
  auto stored = store->GetRefresh();
  if (!stored || stored->empty()) {
    tracker.setState(kStateUnenrolled);
    logMessage(
        "device not enrolled \xe2\x80\x94 run 'agent -enroll' or use the tray's Connect action");
  }
  return manager;
}

}  // namespace tw
