#pragma once

#include <string>

#include "net/tls.hpp"

namespace tw::net {

// On POSIX the anchors are kept as PEM text, handed to OpenSSL (WebSocket)
// and libcurl (HTTP) alike.
class RootStore {
 public:
  std::string pem;
};

}  // namespace tw::net
