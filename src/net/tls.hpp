#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tw::net {

// A set of trust anchors for TLS server certificates. Opaque: on POSIX it
// holds certificates for OpenSSL; on Windows it says whether the system's
// stores count (its chain engine reads them itself) and holds the anchors
// added to them.
class RootStore;

// The operating system's root certificates; fails when they cannot be
// loaded.
Result<std::shared_ptr<const RootStore>> loadSystemRoots();

// Trust anchors from PEM text (one or more certificates), alone.
Result<std::shared_ptr<const RootStore>> rootStoreFromPem(std::string_view pem);

// base's anchors and those of the PEM text together (a company's CA that
// inspects TLS, trusted besides the system's roots).
Result<std::shared_ptr<const RootStore>> withExtraAnchors(const RootStore& base,
                                                          std::string_view pem);

// What the agent trusts, for every connection it makes (the broker, the
// account service, the updater) and for a diagnosis that judges them.
struct Trust {
  // The system's anchors; null when they cannot be loaded (systemError).
  std::shared_ptr<const RootStore> system;
  // The system's and the CA file's together; null without a CA file or when
  // it cannot be used (caFileError).
  std::shared_ptr<const RootStore> withCaFile;
  std::string systemError;
  std::string caFileError;  // names the file

  // What a connection uses: the system's plus the CA file's when there is
  // one, else the system's (null when neither loaded: the transports then
  // fall back on their own defaults).
  std::shared_ptr<const RootStore> roots() const { return withCaFile ? withCaFile : system; }
};

// The system's anchors and, when caFile names a PEM file, its certificates
// besides them (or alone when the system's cannot be loaded). Never fails:
// what could not be loaded is said in the record.
Trust loadTrust(const std::string& caFile);

enum class TlsVersion { tls12, tls13 };

}  // namespace tw::net
