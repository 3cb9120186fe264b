#pragma once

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

}  // namespace tw
