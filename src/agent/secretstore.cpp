#include "agent/secretstore.hpp"

#include "agent/logging.hpp"
#include "agent/paths.hpp"
#include "agent/secretstore_file.hpp"
#include "agent/secretstore_keyring.hpp"
#include "base/env.hpp"

namespace tw {

std::string secretFilePath() { return envOr("TW_SECRET_FILE", dataPath("secret.json")); }

std::shared_ptr<SecretStore> newSecretStore(std::string_view accountKey, std::string_view path) {
  // Exact words: other spellings mean automatic.
  const std::string backend = getEnv("TW_SECRET_BACKEND").value_or("");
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
