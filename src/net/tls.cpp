#include "net/tls.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "base/fs.hpp"
#include "net/rootstore.hpp"

namespace tw::net {

std::string opensslError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown TLS library error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

Result<UniqueX509Store> x509StoreFromPem(std::string_view pem) {
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  if (pem.find(kBegin) == std::string_view::npos) {
    return Unexpected(Error("no PEM certificate found"));
  }
  UniqueX509Store store(X509_STORE_new());
  std::unique_ptr<BIO, decltype(&BIO_free)> in(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!store || !in) return Unexpected(Error("tls: " + opensslError()));
  int added = 0;
  // Text around and between the certificates (bundles carry comments) is
  // skipped; a certificate that does not parse is an error, not a gap.
  for (std::size_t at = pem.find(kBegin); at != std::string_view::npos;
       at = pem.find(kBegin, at + kBegin.size())) {
    std::unique_ptr<X509, decltype(&X509_free)> cert(
        PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr), &X509_free);
    if (!cert) {
      return Unexpected(
          Error("certificate " + std::to_string(added + 1) + " does not parse: " + opensslError()));
    }
    // A bundle may list one certificate twice; OpenSSL 3 accepts that.
    if (!X509_STORE_add_cert(store.get(), cert.get())) {
      return Unexpected(Error("tls: " + opensslError()));
    }
    ++added;
  }
  return store;
}

Result<UniqueX509Store> RootStore::anchors() const { return x509StoreFromPem(pem); }

Result<std::shared_ptr<const RootStore>> rootStoreFromPem(std::string_view pem) {
  // Parsed once now so that a bad file is reported where it is named.
  if (auto store = x509StoreFromPem(pem); !store) return Unexpected(store.error());
  return std::make_shared<const RootStore>(std::string(pem), false);
}

Result<std::shared_ptr<const RootStore>> withExtraAnchors(const RootStore& base,
                                                          std::string_view pem) {
  if (auto extra = x509StoreFromPem(pem); !extra) return Unexpected(extra.error());
  std::string text = base.pem;
  if (!text.empty() && text.back() != '\n') text += '\n';
  text += pem;
  return std::make_shared<const RootStore>(std::move(text), base.system);
}

Trust loadTrust(const std::string& caFile) {
  Trust trust;
  if (auto system = loadSystemRoots()) {
    trust.system = *system;
  } else {
    trust.systemError = system.error().message();
  }
  if (caFile.empty()) return trust;
  auto pem = readFile(caFile);
  if (!pem) {
    trust.caFileError = pem.error().message();
    return trust;
  }
  auto both = trust.system ? withExtraAnchors(*trust.system, *pem) : rootStoreFromPem(*pem);
  if (!both) {
    trust.caFileError = wrap(caFile, both.error()).message();
    return trust;
  }
  trust.withCaFile = *both;
  return trust;
}

}  // namespace tw::net
