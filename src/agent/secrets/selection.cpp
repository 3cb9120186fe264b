#include "agent/secrets/selection.hpp"

#include "agent/core/logging.hpp"
#include "agent/secrets/file_store.hpp"
#include "agent/secrets/keyring_store.hpp"

namespace tw {

std::shared_ptr<SecretStore> newSecretStore(std::string_view accountKey, std::string_view path,
                                            std::string_view backend) {
  // Exact words: other spellings mean automatic.
  const std::string key =
      accountKey.empty() ? std::string("refresh-token") : std::string(accountKey);

  if (backend == "file") {
    logf("secret store: encrypted file {} (forced)", path);
    return std::make_shared<fileStore>(std::string(path));
  }
  if (backend == "keyring") {
    logf("secret store: OS keyring (forced)");
    return std::make_shared<keyringStore>(key);
  }
  if (keyringUsable(key)) {
    logf("secret store: OS keyring");
    return std::make_shared<keyringStore>(key);
  }
  logf("secret store: keyring unavailable — using encrypted file {}", path);
  return std::make_shared<fileStore>(std::string(path));
}

}  // namespace tw
