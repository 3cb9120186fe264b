#include <openssl/x509.h>

#include <cstdlib>

#include "base/allocator.hpp"
#include "base/fs.hpp"
#include "net/rootstore.hpp"

namespace tw::net {

Result<std::shared_ptr<const RootStore>> loadSystemRoots() {
  // OpenSSL's own idea of the system bundle, which honours SSL_CERT_FILE.
  const char* path = std::getenv(X509_get_default_cert_file_env());
  if (!path || !*path) path = X509_get_default_cert_file();
  auto text = readFile(path);
  if (!text) return Unexpected(text.error());
  text->shrink_to_fit();  // kept for the life of the agent
  // Parsed once now so that a bad bundle is reported at start; kept as text.
  if (auto store = x509StoreFromPem(*text); !store) return Unexpected(wrap(path, store.error()));
  returnFreeMemoryToSystem();
  return std::make_shared<const RootStore>(std::move(*text), true);
}

}  // namespace tw::net
