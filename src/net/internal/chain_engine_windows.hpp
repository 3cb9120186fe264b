#pragma once

// Private to net/ on Windows: a server's chain judged by the system's chain
// engine, for checkChain (the OpenSSL handshakes, a diagnosis) and for
// WinHTTP's check of anchors of our own.

// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include <memory>
#include <string_view>

#include "net/cert_check.hpp"
#include "net/tls.hpp"

namespace tw::net::winchain {

struct StoreCloser {
  void operator()(HCERTSTORE s) const noexcept { CertCloseStore(s, 0); }
};
using UniqueStore = std::unique_ptr<void, StoreCloser>;

struct CertCloser {
  void operator()(PCCERT_CONTEXT c) const noexcept { CertFreeCertificateContext(c); }
};
using UniqueCert = std::unique_ptr<const CERT_CONTEXT, CertCloser>;

// The chain of leaf for a TLS server of host, built by the system's engine
// from its own stores, the certificates of presented (what the server sent;
// may be null) and the PEM anchors of roots, with revocation checked for
// every certificate but the root, then judged by the system's SSL policy.
// An unreachable revocation server is no fault; a revoked certificate is.
// A chain whose one fault is an untrusted root passes when that root is
// one of roots' PEM anchors. Without roots->system, only a chain to those
// anchors passes.
ChainCheck checkWithEngine(PCCERT_CONTEXT leaf, HCERTSTORE presented, std::string_view host,
                           const RootStore* roots);

}  // namespace tw::net::winchain
