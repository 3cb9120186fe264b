// A chain judged by the system's chain engine and its SSL policy, as
// Windows judges the servers of its own clients: the roots it fetches on
// demand count, the certificates an administrator distrusted do not, and
// revocation is checked (an unreachable revocation server is no fault).

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "base/syserror_windows.hpp"
#include "base/utf_windows.hpp"
#include "net/internal/chain_engine_windows.hpp"

// The SSL policy's ignore flags.
#include <wininet.h>

#include "net/rootstore.hpp"

namespace tw::net {

namespace winchain {

namespace {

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

// The names of the policy's verdicts, which read better in a support
// request than the number, and stand alone where the system has no text
// for them.
const char* verdictName(DWORD code) {
  static constexpr struct {
    HRESULT code;
    const char* name;
  } kNames[] = {
      {CERT_E_UNTRUSTEDROOT, "CERT_E_UNTRUSTEDROOT"},
      {CERT_E_CHAINING, "CERT_E_CHAINING"},
      {CERT_E_CN_NO_MATCH, "CERT_E_CN_NO_MATCH"},
      {CERT_E_EXPIRED, "CERT_E_EXPIRED"},
      {CERT_E_WRONG_USAGE, "CERT_E_WRONG_USAGE"},
      {CERT_E_ROLE, "CERT_E_ROLE"},
      {CERT_E_INVALID_NAME, "CERT_E_INVALID_NAME"},
      {CERT_E_UNTRUSTEDTESTROOT, "CERT_E_UNTRUSTEDTESTROOT"},
      {CERT_E_REVOCATION_FAILURE, "CERT_E_REVOCATION_FAILURE"},
      {CRYPT_E_REVOKED, "CRYPT_E_REVOKED"},
      {CRYPT_E_REVOCATION_OFFLINE, "CRYPT_E_REVOCATION_OFFLINE"},
      {CRYPT_E_NO_REVOCATION_CHECK, "CRYPT_E_NO_REVOCATION_CHECK"},
      {TRUST_E_CERT_SIGNATURE, "TRUST_E_CERT_SIGNATURE"},
      {TRUST_E_EXPLICIT_DISTRUST, "TRUST_E_EXPLICIT_DISTRUST"},
      {TRUST_E_BASIC_CONSTRAINTS, "TRUST_E_BASIC_CONSTRAINTS"},
  };
  for (const auto& n : kNames) {
    if (static_cast<DWORD>(n.code) == code) return n.name;
  }
  return nullptr;
}

// What the policy said: the system's text and the verdict's name.
std::string verdictText(DWORD code) {
  char number[16];
  std::snprintf(number, sizeof number, "0x%08lX", static_cast<unsigned long>(code));
  const char* name = verdictName(code);
  std::string text = win32Error(code).message();
  // A system without a text for the code (Wine has none for most).
  if (text.rfind("Windows error ", 0) == 0) {
    return name ? std::string(name) + " (" + number + ")" : "Windows error " + std::string(number);
  }
  return text + " (" + (name ? name : number) + ")";
}

// The last certificate of the chain the engine built: its root, or where it
// stopped.
PCCERT_CONTEXT rootOf(PCCERT_CHAIN_CONTEXT chain) {
  if (chain->cChain == 0) return nullptr;
  const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
  return simple->cElement == 0 ? nullptr : simple->rgpElement[simple->cElement - 1]->pCertContext;
}

}  // namespace

ChainCheck checkWithEngine(PCCERT_CONTEXT leaf, HCERTSTORE presented, std::string_view host,
                           const RootStore* roots) {
  ChainCheck out;
  const bool system = !roots || roots->system;
  std::optional<UniqueStore> extra;
  if (roots && !roots->pem.empty()) {
    auto anchors = anchorStore(roots->pem);
    if (!anchors) {
      out.reason = anchors.error().message();
      return out;
    }
    extra = std::move(*anchors);
  }
  UniqueStore more(CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr));
  if (!more || (presented && !CertAddStoreToCollection(more.get(), presented, 0, 0)) ||
      (extra && !CertAddStoreToCollection(more.get(), extra->get(), 0, 0))) {
    out.reason = wrap("tls: collecting certificates", lastWin32Error()).message();
    return out;
  }
  LPSTR usage[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = usage;
  PCCERT_CHAIN_CONTEXT raw = nullptr;
  // Revocation as Windows checks it for its own TLS clients: every
  // certificate but the root, which nobody can revoke.
  if (!CertGetCertificateChain(nullptr, leaf, nullptr, more.get(), &para,
                               CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT, nullptr, &raw)) {
    out.reason = wrap("tls: building the server's certificate chain", lastWin32Error()).message();
    return out;
  }
  UniqueChain chain(raw);
  // A revocation server out of reach says nothing about the certificate.
  constexpr DWORD kRevocationUnknown =
      CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION;
  const DWORD faults = chain->TrustStatus.dwErrorStatus & ~kRevocationUnknown;
  PCCERT_CONTEXT root = rootOf(chain.get());
  UniqueCert anchor;
  if (extra && root) {
    anchor.reset(CertFindCertificateInStore(extra->get(), X509_ASN_ENCODING, 0, CERT_FIND_EXISTING,
                                            root, nullptr));
  }
  const bool ourRoot = anchor != nullptr;
  // A root the system does not trust, or none found, is refused here by
  // the engine's own findings, in the words its policy uses: the policy's
  // verdict on such a chain may name another fault first (Wine's names the
  // unknown revocation status), and the interception sentence that follows
  // must rest on the root alone.
  if (!ourRoot && system) {
    DWORD verdict = 0;
    if (faults & CERT_TRUST_IS_EXPLICIT_DISTRUST) {
      verdict = static_cast<DWORD>(TRUST_E_EXPLICIT_DISTRUST);
    } else if (faults & CERT_TRUST_IS_UNTRUSTED_ROOT) {
      verdict = static_cast<DWORD>(CERT_E_UNTRUSTEDROOT);
      out.unknownRoot = true;
    } else if (faults & CERT_TRUST_IS_PARTIAL_CHAIN) {
      verdict = static_cast<DWORD>(CERT_E_CHAINING);
      out.unknownRoot = true;
    }
    if (verdict) {
      out.reason = verdictText(verdict);
      return out;
    }
  }
  // The system does not know our anchors: an untrusted root is expected of
  // a chain to one of them, and is its only fault allowed.
  DWORD ignore = 0;
  if (ourRoot && (faults & ~DWORD{CERT_TRUST_IS_UNTRUSTED_ROOT}) == 0) {
    ignore = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
  } else if (!system && !ourRoot) {
    out.reason = "the chain does not lead to one of the given trust anchors";
    out.unknownRoot = true;
    return out;
  }
  // The policy would still call a revocation status nobody could learn a
  // failure (Wine's does, whatever the policy's flags say); a revoked
  // certificate keeps the policy's revocation check and is refused.
  if ((chain->TrustStatus.dwErrorStatus & CERT_TRUST_IS_REVOKED) == 0) {
    ignore |= SECURITY_FLAG_IGNORE_REVOCATION;
  }
  std::wstring wideHost = toWide(host);
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.fdwChecks = ignore;
  ssl.pwszServerName = wideHost.data();
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.dwFlags = CERT_CHAIN_POLICY_IGNORE_ALL_REV_UNKNOWN_FLAGS;
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy, &status)) {
    out.reason = wrap("tls: checking the server certificate", lastWin32Error()).message();
    return out;
  }
  if (status.dwError == 0) {
    out.trusted = true;
    return out;
  }
  out.reason = verdictText(status.dwError);
  return out;
}

}  // namespace winchain

ChainCheck checkChain(const CertChain& chain, std::string_view host, const RootStore* roots) {
  ChainCheck out;
  if (chain.empty()) {
    out.reason = "the server sent no certificate";
    return out;
  }
  winchain::UniqueStore presented(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
  if (!presented) {
    out.reason = wrap("tls: opening a certificate store", lastWin32Error()).message();
    return out;
  }
  PCCERT_CONTEXT leaf = nullptr;
  for (std::size_t i = 0; i < chain.size(); ++i) {
    const auto* der = reinterpret_cast<const BYTE*>(chain[i].data());
    if (!CertAddEncodedCertificateToStore(presented.get(), X509_ASN_ENCODING, der,
                                          static_cast<DWORD>(chain[i].size()),
                                          CERT_STORE_ADD_ALWAYS, i == 0 ? &leaf : nullptr)) {
      out.reason = "a certificate of the chain does not parse";
      return out;
    }
  }
  winchain::UniqueCert owned(leaf);
  return winchain::checkWithEngine(leaf, presented.get(), host, roots);
}

}  // namespace tw::net
