#include <openssl/x509.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/syserror.hpp"
#include "net/rootstore_posix.hpp"

namespace tw::net {

Result<std::shared_ptr<const RootStore>> loadSystemRoots() {
  // OpenSSL's own idea of the system bundle, which honours SSL_CERT_FILE.
  const char* path = std::getenv(X509_get_default_cert_file_env());
  if (!path || !*path) path = X509_get_default_cert_file();
  std::ifstream in(path, std::ios::binary);
  if (!in) return Unexpected(pathError("open", path, errnoError(errno)));
  std::ostringstream text;
  text << in.rdbuf();
  auto store = std::make_shared<RootStore>();
  store->pem = text.str();
  if (store->pem.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    return Unexpected(Error(std::string("no certificates in ") + path));
  }
  return std::shared_ptr<const RootStore>(store);
}

Result<std::shared_ptr<const RootStore>> rootStoreFromPem(std::string_view pem) {
  if (pem.find("-----BEGIN CERTIFICATE-----") == std::string_view::npos) {
    return Unexpected(Error("no PEM certificate found"));
  }
  auto store = std::make_shared<RootStore>();
  store->pem = std::string(pem);
  return std::shared_ptr<const RootStore>(store);
}

}  // namespace tw::net
