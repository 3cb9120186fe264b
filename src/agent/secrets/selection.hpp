#pragma once

#include <memory>
#include <string_view>

#include "agent/secrets/secret_store.hpp"

namespace tw {

// Chooses the store for the account key (the agent id; "refresh-token" when
// empty) and logs the choice: backend "file" or "keyring" forces one (exact
// words; any other text means automatic), and automatic takes the
// credential store when a probe of it works, else the encrypted file at
// path.
std::shared_ptr<SecretStore> newSecretStore(std::string_view accountKey, std::string_view path,
                                            std::string_view backend);

}  // namespace tw
