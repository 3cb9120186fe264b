#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "net/tls.hpp"

namespace tw {

// The not-enrolled error: no refresh token is stored. Recognised by
// identity, also when wrapped, never by its text.
extern const Error errNotEnrolled;

inline constexpr const char* kDefaultBrokerURL = "wss://tunnel.corvane.com/agent";
inline constexpr const char* kDefaultAgentID = "00000000-0000-0000-0000-000000000000";
inline constexpr const char* kDefaultGPUName = "unknown";

// What the connection supervisor relies on of the token manager.
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  // On success the settings hold a valid access token; errNotEnrolled when
  // no refresh token is stored.
  virtual Result<std::string> Access(const Context& ctx) = 0;
  // Exchanges the refresh token now and stores the new access token in the
  // settings; errNotEnrolled when no refresh token is stored.
  virtual Result<std::string> Refresh(const Context& ctx) = 0;
};

// The agent's settings, read once from the environment. Only the access
// token changes afterwards, under its own lock; TokenMgr is attached once by
// start-up before any other task reads the record.
class Config {
 public:
  std::string BrokerURL;
  std::string AgentID;
  std::string GPUName;
  std::int64_t VRAMMb = 0;
  std::int64_t MaxConcurrency = 1;
  std::shared_ptr<const net::RootStore> RootCAs;  // null: not loadable, use the default
  std::shared_ptr<TokenSource> TokenMgr;          // null: static token, nothing refreshes it

  std::string Token() const;
  void SetToken(std::string token);

 private:
  mutable std::shared_mutex mu;
  std::string accessToken;
};

// Reads TW_BROKER_URL, TW_AGENT_ID, TW_GPU and TW_ACCESS_TOKEN (an empty
// value counts as unset) and loads the system's root certificates. Never
// fails.
std::shared_ptr<Config> loadConfig();

}  // namespace tw
