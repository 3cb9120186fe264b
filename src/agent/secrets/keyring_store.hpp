#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "agent/secrets/secret_store.hpp"
#include "base/error.hpp"

namespace tw {

// The Credential Manager keeps at most this many bytes in a credential.
inline constexpr std::size_t kMaxCredentialBlob = 2560;

// The suffix of the account key under which the probe writes.
inline constexpr std::string_view kProbeSuffix = ".canary";

// A token longer than kMaxCredentialBlob: "data passed to Set was too big".
// Recognised by identity.
extern const Error errDataTooBig;

// The refresh token as one generic credential of the account the process
// runs as: target "Tarnwick:<key>", user name key, the token's bytes as the
// blob. No state besides the key; stores for the same key share the
// credential. On POSIX there is no credential store and both operations
// fail with "credential store: not supported on this platform".
class keyringStore final : public SecretStore {
 public:
  explicit keyringStore(std::string accountKey) : key(std::move(accountKey)) {}

  Result<std::string> GetRefresh() override;
  Error SetRefresh(std::string_view token) override;

  std::string key;
};

// Whether the credential store works for this account: writes, reads back
// and deletes the probe credential "Tarnwick:<key>.canary". Never fails; on
// POSIX always no.
bool keyringUsable(std::string_view key);

}  // namespace tw
