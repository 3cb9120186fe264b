#pragma once

#include <memory>
#include <string>

#include "support/ws_server.hpp"

namespace tw::testing {

struct TlsServerOptions {
  std::string certChainFile;  // PEM: the leaf, then any intermediates
  std::string keyFile;        // PEM
  // Offer TLS 1.2 and nothing newer, to check a client's floor.
  bool tls12Only = false;
};

// A wss server on 127.0.0.1 whose URLs name "localhost", for the TLS tests
// of the POSIX build (it needs OpenSSL). Any https request that is not a
// WebSocket upgrade gets a 400 answer, so it serves HTTPS tests as well.
std::unique_ptr<WsTestServer> startTlsWsServer(const TlsServerOptions& options,
                                               WsServerOptions wsOptions = {});

}  // namespace tw::testing
