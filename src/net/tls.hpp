#pragma once

#include <memory>
#include <string_view>

#include "base/error.hpp"

namespace tw::net {

// A set of trust anchors for TLS server certificates. Opaque: on POSIX it
// holds certificates for OpenSSL, on Windows it names the
// system's root store or holds extra anchors.
class RootStore;

// The operating system's root certificates, loaded once per call; fails
// when they cannot be loaded.
Result<std::shared_ptr<const RootStore>> loadSystemRoots();

// Trust anchors from PEM text (one or more certificates).
Result<std::shared_ptr<const RootStore>> rootStoreFromPem(std::string_view pem);

// base's anchors and those of the PEM text together (a company's CA that
// inspects TLS, trusted for the broker besides the system's roots). For
// OpenSSL, the WebSocket's and a diagnosis's TLS; the HTTP clients see only
// the PEM text on Windows.
Result<std::shared_ptr<const RootStore>> withExtraAnchors(const RootStore& base,
                                                          std::string_view pem);

enum class TlsVersion { tls12, tls13 };

}  // namespace tw::net
