#pragma once

#include <string>

#include "net/tls.hpp"

namespace tw::net {

// On Windows the system's root store is WinHTTP's own; extra anchors (PEM)
// are checked by the transport against the server's chain itself.
class RootStore {
 public:
  bool system = false;
  std::string pem;
};

}  // namespace tw::net
