#pragma once

#include <string>

#include "base/context.hpp"

namespace tw {

// What starting a device enrollment gives: the codes, how long they are
// valid and how often to poll.
struct EnrollStart {
  std::string DeviceCode;
  std::string VerificationURI;
  std::string UserCode;
  Duration ExpiresIn{0};
  Duration interval{0};
};

}  // namespace tw
