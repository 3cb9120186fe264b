#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tw {

// Where the refresh token lives. An empty token with no error means that no
// token is stored.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  virtual Result<std::string> GetRefresh() = 0;
  virtual Error SetRefresh(std::string_view token) = 0;
};

// The secret file path: TW_SECRET_FILE, or secret.json in the agent's data
// folder when unset or empty.
std::string secretFilePath();

// Chooses the store (TW_SECRET_BACKEND "file", "keyring", or automatic with
// a probe of the credential store) for the account key (the agent id;
// "refresh-token" when empty) and logs the choice.
std::shared_ptr<SecretStore> newSecretStore(std::string_view accountKey, std::string_view path);

}  // namespace tw
