#include "net/internal/winhttp_trust_windows.hpp"

// clang-format off
#include <wincrypt.h>
#include <schannel.h>
// clang-format on

#include <memory>
#include <string>
#include <vector>

#include "base/syserror_windows.hpp"
#include "base/text.hpp"
#include "base/utf_windows.hpp"
#include "net/rootstore.hpp"

namespace tw::net::winhttp {

namespace {

// Not in MinGW's winhttp.h yet: the connection's SChannel information
// (Windows 10 build 20348 and later).
constexpr DWORD kOptionSecurityInfo = 151;

struct StoreCloser {
  void operator()(HCERTSTORE s) const noexcept { CertCloseStore(s, 0); }
};
using UniqueStore = std::unique_ptr<void, StoreCloser>;

struct CertCloser {
  void operator()(PCCERT_CONTEXT c) const noexcept { CertFreeCertificateContext(c); }
};
using UniqueCert = std::unique_ptr<const CERT_CONTEXT, CertCloser>;

struct ChainCloser {
  void operator()(PCCERT_CHAIN_CONTEXT c) const noexcept { CertFreeCertificateChain(c); }
};
using UniqueChain = std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainCloser>;

// The PEM anchors as an in-memory certificate store.
Result<UniqueStore> anchorStore(std::string_view pem) {
  UniqueStore store(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
  if (!store) return Unexpected(wrap("tls: opening a certificate store", lastWin32Error()));
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  int added = 0;
  for (std::size_t pos = pem.find(kBegin); pos != std::string_view::npos;
       pos = pem.find(kBegin, pos)) {
    std::size_t end = pem.find(kEnd, pos);
    if (end == std::string_view::npos) break;
    std::string_view block = pem.substr(pos, end + kEnd.size() - pos);
    pos = end + kEnd.size();
    DWORD size = 0;
    if (!CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()),
                              CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr)) {
      return Unexpected(wrap("tls: decoding a trust anchor", lastWin32Error()));
    }
    std::vector<BYTE> der(size);
    if (!CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()),
                              CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr, nullptr) ||
        !CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING, der.data(), size,
                                          CERT_STORE_ADD_ALWAYS, nullptr)) {
      return Unexpected(wrap("tls: decoding a trust anchor", lastWin32Error()));
    }
    ++added;
  }
  if (added == 0) return Unexpected(Error("tls: no certificate among the trust anchors"));
  return store;
}

std::string protocolName(DWORD protocol) {
  if (protocol & SP_PROT_TLS1_3) return "TLS 1.3";
  if (protocol & SP_PROT_TLS1_2) return "TLS 1.2";
  if (protocol & SP_PROT_TLS1_1) return "TLS 1.1";
  if (protocol & SP_PROT_TLS1_0) return "TLS 1.0";
  return "an older protocol";
}

Error checkVersion(HINTERNET request, TlsVersion minTls) {
  // WINHTTP_SECURITY_INFO begins with the connection information; the
  // buffer leaves room for the cipher information that follows it.
  alignas(8) unsigned char info[1024] = {};
  DWORD size = sizeof info;
  if (!WinHttpQueryOption(request, kOptionSecurityInfo, info, &size)) {
    // Systems that cannot report the version (Windows before build 20348,
    // Wine) honour a TLS 1.2 floor through WINHTTP_OPTION_SECURE_PROTOCOLS.
    // Wine ignores that option and speaks TLS 1.2 at most, and such Windows
    // systems have no TLS 1.3 to offer: an unconfirmed TLS 1.3 is refused.
    if (minTls == TlsVersion::tls12) return {};
    return Error("tls: " + std::string(versionName(minTls)) +
                 " required, but this system does not report the negotiated version");
  }
  DWORD protocol = reinterpret_cast<const SecPkgContext_ConnectionInfo*>(info)->dwProtocol;
  DWORD accepted = SP_PROT_TLS1_3;
  if (minTls == TlsVersion::tls12) accepted |= SP_PROT_TLS1_2;
  if (protocol & accepted) return {};
  return Error("tls: server negotiated " + protocolName(protocol) + ", below the required " +
               versionName(minTls));
}

// The chain the server sent must end at one of our anchors, and name host.
Error checkChain(PCCERT_CONTEXT leaf, std::string_view host, std::string_view pem) {
  auto anchors = anchorStore(pem);
  if (!anchors) return anchors.error();
  UniqueStore extra(CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr));
  if (!extra || !CertAddStoreToCollection(extra.get(), anchors->get(), 0, 0) ||
      (leaf->hCertStore && !CertAddStoreToCollection(extra.get(), leaf->hCertStore, 0, 0))) {
    return wrap("tls: collecting certificates", lastWin32Error());
  }
  LPSTR usage[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = usage;
  PCCERT_CHAIN_CONTEXT raw = nullptr;
  if (!CertGetCertificateChain(nullptr, leaf, nullptr, extra.get(), &para, 0, nullptr, &raw)) {
    return wrap("tls: building the server's certificate chain", lastWin32Error());
  }
  UniqueChain chain(raw);
  // Our anchors are not in the system's store, so an untrusted root is
  // expected here; whether that root is ours is checked below.
  DWORD problems = chain->TrustStatus.dwErrorStatus & ~CERT_TRUST_IS_UNTRUSTED_ROOT;
  if (problems & CERT_TRUST_IS_NOT_TIME_VALID) {
    return Error("tls: server certificate has expired or is not yet valid");
  }
  if (problems & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) {
    return Error("tls: server certificate is not meant for server authentication");
  }
  if (problems & CERT_TRUST_IS_PARTIAL_CHAIN) {
    return Error("tls: server certificate is not signed by a trusted authority");
  }
  if (problems != CERT_TRUST_NO_ERROR || chain->cChain == 0) {
    return Error("tls: server certificate chain is not valid");
  }
  const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
  PCCERT_CONTEXT root = simple->rgpElement[simple->cElement - 1]->pCertContext;
  UniqueCert anchor(CertFindCertificateInStore(anchors->get(), X509_ASN_ENCODING, 0,
                                               CERT_FIND_EXISTING, root, nullptr));
  if (!anchor) return Error("tls: server certificate is not signed by a trusted authority");

  std::wstring wideHost = toWide(host);
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.fdwChecks = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
  ssl.pwszServerName = wideHost.data();
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy, &status)) {
    return wrap("tls: checking the server certificate", lastWin32Error());
  }
  if (status.dwError == static_cast<DWORD>(CERT_E_CN_NO_MATCH)) {
    return Error("tls: server certificate is not valid for " + quote(host));
  }
  if (status.dwError != 0) return wrap("tls: server certificate", win32Error(status.dwError));
  return {};
}

}  // namespace

const char* versionName(TlsVersion v) { return v == TlsVersion::tls13 ? "TLS 1.3" : "TLS 1.2"; }

bool hasCustomAnchors(const RootStore* roots) {
  return roots && !roots->system && !roots->pem.empty();
}

Error checkServer(HINTERNET request, std::string_view host, TlsVersion minTls,
                  const RootStore* roots) {
  if (Error err = checkVersion(request, minTls)) return err;
  if (!hasCustomAnchors(roots)) return {};
  PCCERT_CONTEXT raw = nullptr;
  DWORD size = sizeof raw;
  if (!WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &raw, &size) || !raw) {
    return wrap("tls: reading the server certificate", lastWin32Error());
  }
  UniqueCert leaf(raw);
  return checkChain(leaf.get(), host, roots->pem);
}

Error callError(DWORD code, DWORD flags) {
  Error err = win32Error(code);
  if (code != ERROR_WINHTTP_SECURE_FAILURE || flags == 0) return err;
  std::vector<std::string> why;
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA) {
    why.emplace_back("certificate signed by an unknown authority");
  }
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID) {
    why.emplace_back("certificate not valid for this host name");
  }
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID) {
    why.emplace_back("certificate expired or not yet valid");
  }
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE) {
    why.emplace_back("certificate not meant for server authentication");
  }
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED) why.emplace_back("certificate revoked");
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED) {
    why.emplace_back("revocation check failed");
  }
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT) why.emplace_back("invalid certificate");
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR) {
    why.emplace_back("secure channel error");
  }
  if (why.empty()) return err;
  return Error(err.message() + " (" + join(why, ", ") + ")", ErrorDomain::win32,
               static_cast<long>(code));
}

}  // namespace tw::net::winhttp
