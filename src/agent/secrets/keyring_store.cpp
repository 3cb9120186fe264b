#include "agent/secrets/keyring_store.hpp"

namespace tw {

const Error errDataTooBig("data passed to Set was too big");

}  // namespace tw
