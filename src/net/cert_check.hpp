#pragma once

// Checking a server's certificate chain after the fact, against chosen
// anchors: what a diagnosis needs to tell a public root from one that only
// this machine trusts, and to name who issued a chain nobody trusts.

#include <string>
#include <string_view>
#include <vector>

#include "net/tls.hpp"

namespace tw::net {

// A chain as the server sent it, leaf first, each certificate in DER.
using CertChain = std::vector<std::string>;

struct CertNames {
  std::string subject;  // one line, RFC 2253 ("CN=Example CA,O=Example")
  std::string issuer;
};

// The names of one DER certificate; empty when it does not parse.
CertNames certNamesOf(std::string_view der);

struct ChainCheck {
  bool trusted = false;
  // Why not, in the verifier's words: OpenSSL's ("unable to get local
  // issuer certificate"), or on Windows what its chain policy said.
  std::string reason;
  // The chain leads to a root that none of the anchors is (as opposed to a
  // certificate for another name, or one out of its dates).
  bool unknownRoot = false;
};

// Verifies the chain for a TLS server of that host name (or address)
// against roots (null: the system's), the chain's own certificates serving
// as intermediates only. The one judge of a server's chain: every
// connection's handshake asks it, and so does a diagnosis. On POSIX it is
// OpenSSL's verification against the anchors of roots; on Windows the
// system's chain engine and its SSL policy (the system's stores, the roots
// Windows fetches on demand, its distrusted certificates, revocation as
// Windows checks it for its own clients), with the PEM anchors of roots
// trusted besides the system's.
ChainCheck checkChain(const CertChain& chain, std::string_view host, const RootStore* roots);
inline ChainCheck checkChain(const CertChain& chain, std::string_view host,
                             const RootStore& roots) {
  return checkChain(chain, host, &roots);
}

// The issuer of the chain's last certificate: who the chain claims as its
// root. Empty for an empty chain.
std::string topIssuer(const CertChain& chain);

// The words that follow a refused chain whose root is not a trusted one.
std::string interceptionText(std::string_view issuer);

}  // namespace tw::net
