// The Windows root store ("ROOT": the machine's and the user's trusted
// roots, as certmgr shows them) as OpenSSL anchors. WinHTTP reads the same
// store itself, so the store keeps no PEM text for it.

// clang-format off
#include <windows.h>
#include <wincrypt.h>
// OpenSSL after wincrypt.h, whose X509_NAME and friends it undefines.
#include <openssl/err.h>
#include <openssl/x509.h>
// clang-format on

#include "base/syserror_windows.hpp"
#include "net/rootstore.hpp"

namespace tw::net {

namespace {

struct StoreCloser {
  void operator()(HCERTSTORE s) const noexcept { CertCloseStore(s, 0); }
};

// The store read afresh: a root the system gained since the last
// connection counts for the next one.
Result<UniqueX509Store> systemAnchors() {
  std::unique_ptr<void, StoreCloser> system(CertOpenSystemStoreW(0, L"ROOT"));
  if (!system) return Unexpected(wrap("open system root store", lastWin32Error()));
  UniqueX509Store anchors(X509_STORE_new());
  if (!anchors) return Unexpected(Error("tls: " + opensslError()));
  int added = 0;
  for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(system.get(), nullptr); c;
       c = CertEnumCertificatesInStore(system.get(), c)) {
    if ((c->dwCertEncodingType & X509_ASN_ENCODING) == 0) continue;
    const unsigned char* der = c->pbCertEncoded;
    std::unique_ptr<X509, decltype(&X509_free)> cert(
        d2i_X509(nullptr, &der, static_cast<long>(c->cbCertEncoded)), &X509_free);
    // A certificate OpenSSL cannot read is one it could never trust
    // anyway; the rest of the store still counts.
    if (!cert) continue;
    if (X509_STORE_add_cert(anchors.get(), cert.get())) ++added;
  }
  ERR_clear_error();  // what the skipped certificates left behind
  if (added == 0) return Unexpected(Error("no certificate in the system root store"));
  return anchors;
}

}  // namespace

Result<std::shared_ptr<const RootStore>> loadSystemRoots() {
  // Read once now so that a store OpenSSL can use nothing of is reported
  // at start.
  if (auto anchors = systemAnchors(); !anchors) return Unexpected(anchors.error());
  return std::make_shared<const RootStore>(RootStore::Loader(&systemAnchors), std::string(), true);
}

}  // namespace tw::net
