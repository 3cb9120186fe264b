#pragma once

#include <cstddef>
#include <string>

#include "base/error.hpp"

namespace tw {

// n bytes from the operating system's cryptographic random source
// (BCryptGenRandom with the system's preferred generator; getrandom).
Result<std::string> randomBytes(std::size_t n);

}  // namespace tw
