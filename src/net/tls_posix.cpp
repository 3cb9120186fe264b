#include <openssl/x509.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/syserror.hpp"
#include "net/rootstore.hpp"

namespace tw::net {

Result<std::shared_ptr<const RootStore>> loadSystemRoots() {
  // OpenSSL's own idea of the system bundle, which honours SSL_CERT_FILE.
  const char* path = std::getenv(X509_get_default_cert_file_env());
  if (!path || !*path) path = X509_get_default_cert_file();
  std::ifstream in(path, std::ios::binary);
  if (!in) return Unexpected(pathError("open", path, errnoError(errno)));
  std::ostringstream text;
  text << in.rdbuf();
  auto store = x509StoreFromPem(text.str());
  if (!store) return Unexpected(wrap(path, store.error()));
  return std::make_shared<const RootStore>(std::move(*store), text.str(), true);
}

}  // namespace tw::net
