#include "agent/secrets/keyring_store.hpp"

namespace tw {

namespace {

const Error errNoCredentialStore("credential store: not supported on this platform");

}  // namespace

Result<std::string> keyringStore::GetRefresh() { return Unexpected(errNoCredentialStore); }

Error keyringStore::SetRefresh(std::string_view) { return errNoCredentialStore; }

bool keyringUsable(std::string_view) { return false; }

}  // namespace tw
