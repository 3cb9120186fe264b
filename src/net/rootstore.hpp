#pragma once

// Private to net/: what a RootStore holds, for the transports that use it.

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "net/cert_check.hpp"
#include "net/tls.hpp"

namespace tw::net {

struct X509StoreFree {
  void operator()(X509_STORE* s) const noexcept { X509_STORE_free(s); }
};
using UniqueX509Store = std::unique_ptr<X509_STORE, X509StoreFree>;
struct X509Free {
  void operator()(X509* c) const noexcept { X509_free(c); }
};
using UniqueX509 = std::unique_ptr<X509, X509Free>;

// One DER certificate parsed; null when it does not parse.
UniqueX509 x509FromDer(std::string_view der);

class RootStore {
 public:
  RootStore(std::string pem, bool system) : pem(std::move(pem)), system(system) {}

  // The anchors as PEM text that the verifier cannot find by itself. On
  // POSIX that is every anchor, the system bundle's text included; on
  // Windows, whose chain engine reads the system's stores itself, only the
  // anchors added to them (TW_CA_FILE's): empty for the system alone.
  const std::string pem;
  // The operating system's anchors count, besides any in pem.
  const bool system;

  // The anchors of pem for OpenSSL, made afresh on each call and the
  // caller's own. Parsed, the system's hundred-odd roots take about a
  // megabyte of heap; a check needs them only while it runs, so nothing
  // keeps them between connections.
  Result<UniqueX509Store> anchors() const;
};

// An X509 store holding every certificate of the PEM text; fails when there
// is none or one does not parse.
Result<UniqueX509Store> x509StoreFromPem(std::string_view pem);

// The text of OpenSSL's most recent error on this thread, clearing the queue.
std::string opensslError();

// A connection's peer chain (SSL_get_peer_cert_chain) as DER certificates.
std::vector<std::string> chainOf(STACK_OF(X509) * chain);

// Makes a client context's connections verify their server with checkChain
// (the system's chain engine on Windows) instead of OpenSSL's own check,
// for the connections prepareTlsClient readied. Called once, when the
// context is made and before it is shared.
void useChainCheck(SSL_CTX* ctx);

// Readies a client connection's TLS before its handshake: the lowest version
// accepted, the server's chain checked by checkChain against roots (null:
// the system's; they must outlive the handshake) and for host (a name or an
// address), the name sent to the server (SNI), and renegotiation refused:
// a later handshake would be verified by nobody. The connection's context
// must have gone through useChainCheck.
Error prepareTlsClient(SSL* ssl, const std::string& host, TlsVersion minTls,
                       const RootStore* roots);

// Why a client's handshake failed: text (the transport's words), then the
// chain check's verdict, then, for a chain that leads to a root nobody
// trusted here, who signed it (most often a proxy or security program that
// re-signs connections).
std::string tlsFailure(SSL* ssl, std::string text);

}  // namespace tw::net
