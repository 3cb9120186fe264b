#pragma once

#include <memory>
#include <string>

#include "support/ws_server.hpp"

namespace tw::testing {

// The TLS versions a server offers.
enum class TlsOffer { both, tls12Only, tls13Only };

struct TlsServerOptions {
  std::string certChainFile;  // PEM: the leaf, then any intermediates
  std::string keyFile;        // PEM
  TlsOffer offer = TlsOffer::both;
};

// A wss server on 127.0.0.1 whose URLs name "localhost", for the TLS tests.
// Any https request that is not a WebSocket upgrade is recorded
// (plainRequests) and gets a 400 answer, so it serves HTTPS tests as well.
std::unique_ptr<WsTestServer> startTlsWsServer(const TlsServerOptions& options,
                                               WsServerOptions wsOptions = {});

}  // namespace tw::testing
