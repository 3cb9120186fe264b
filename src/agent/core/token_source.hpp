#pragma once

#include <string>

#include "base/context.hpp"
#include "base/error.hpp"

namespace tw {

// The not-enrolled error: no refresh token is stored. Recognised by
// identity, also when wrapped, never by its text.
extern const Error errNotEnrolled;

// Where the connection supervisor gets its access tokens when no static
// token is configured. The token manager provides it; the supervisor knows
// nothing of enrollment, stores or the account service.
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  // A valid access token, refreshed first when the last one is about to
  // expire; errNotEnrolled when no refresh token is stored.
  virtual Result<std::string> Access(const Context& ctx) = 0;
  // Exchanges the refresh token for a new access token now;
  // errNotEnrolled when no refresh token is stored.
  virtual Result<std::string> Refresh(const Context& ctx) = 0;
};

}  // namespace tw
