#include "agent/secretstore_keyring.hpp"

namespace tw {

const Error errDataTooBig("data passed to Set was too big");

}  // namespace tw
