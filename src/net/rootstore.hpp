#pragma once

// Private to net/: what a RootStore holds, for the transports that use it.

#include <openssl/x509_vfy.h>

#include <memory>
#include <string>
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
  RootStore(UniqueX509Store anchors, std::string pem, bool system)
      : pem(std::move(pem)), system(system), anchors_(std::move(anchors)) {}

  // The anchors for OpenSSL (the WebSocket), parsed once and shared by every
  // connection that uses them (SSL_CTX_set1_cert_store takes a reference;
  // OpenSSL locks the store for concurrent lookups).
  X509_STORE* anchors() const { return anchors_.get(); }

  // The same anchors as PEM text, for libcurl, and for WinHTTP's check of
  // anchors of our own. Empty for the Windows root store, which WinHTTP
  // consults itself.
  const std::string pem;
  // The operating system's anchors rather than ones given by the caller.
  const bool system;

 private:
  UniqueX509Store anchors_;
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

}  // namespace tw::net
