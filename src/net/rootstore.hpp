#pragma once

// Private to net/: what a RootStore holds, for the transports that use it.

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "net/tls.hpp"

namespace tw::net {

struct X509StoreFree {
  void operator()(X509_STORE* s) const noexcept { X509_STORE_free(s); }
};
using UniqueX509Store = std::unique_ptr<X509_STORE, X509StoreFree>;

class RootStore {
 public:
  // Makes the anchors afresh for each call of anchors().
  using Loader = std::function<Result<UniqueX509Store>()>;

  // Anchors parsed from pem on each call of anchors().
  RootStore(std::string pem, bool system) : pem(std::move(pem)), system(system) {}
  // Anchors made by load; pem as below (it may be empty).
  RootStore(Loader load, std::string pem, bool system)
      : pem(std::move(pem)), system(system), load_(std::move(load)) {}

  // The anchors for OpenSSL (the WebSocket, a diagnosis), made afresh on
  // each call and the caller's own. Parsed, the system's hundred-odd roots
  // take about a megabyte of heap; a connection needs them only for its
  // handshake, so nothing keeps them between connections.
  Result<UniqueX509Store> anchors() const;

  // The anchors as PEM text, for WinHTTP's check of
  // anchors of our own. Empty for the Windows root store, which WinHTTP
  // consults itself.
  const std::string pem;
  // The operating system's anchors rather than ones given by the caller.
  const bool system;

 private:
  friend Result<std::shared_ptr<const RootStore>> withExtraAnchors(const RootStore& base,
                                                                   std::string_view pem);
  Loader load_;  // empty: parse pem
};

// An X509 store holding every certificate of the PEM text; fails when there
// is none or one does not parse.
Result<UniqueX509Store> x509StoreFromPem(std::string_view pem);

// The text of OpenSSL's most recent error on this thread, clearing the queue.
std::string opensslError();

// A connection's peer chain (SSL_get_peer_cert_chain) as DER certificates.
std::vector<std::string> chainOf(STACK_OF(X509) * chain);

// A verify result that means: the chain leads to a root the anchors do not
// hold.
bool isUnknownRoot(long verifyResult);

// Readies a client connection's TLS before its handshake: the lowest version
// accepted, the server verified against anchors (null: those of the
// connection's context) and its certificate checked for host (a name or an
// address), the name sent to the server (SNI), and renegotiation refused:
// a connection drops its anchors once its handshake is done, so a later
// handshake could not be verified.
Error prepareTlsClient(SSL* ssl, const std::string& host, TlsVersion minTls, X509_STORE* anchors);

// Why a client's handshake failed: text (the transport's words), then the
// verification's verdict, then, for a chain that leads to a root nobody
// trusted here, who signed it (most often a proxy or security program that
// re-signs connections).
std::string tlsFailure(SSL* ssl, std::string text);

}  // namespace tw::net
