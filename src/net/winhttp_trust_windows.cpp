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
#include "net/internal/chain_engine_windows.hpp"
#include "net/rootstore.hpp"

namespace tw::net::winhttp {

namespace {

// Not in MinGW's winhttp.h yet: the connection's SChannel information
// (Windows 10 build 20348 and later).
constexpr DWORD kOptionSecurityInfo = 151;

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

}  // namespace

const char* versionName(TlsVersion v) { return v == TlsVersion::tls13 ? "TLS 1.3" : "TLS 1.2"; }

bool hasCustomAnchors(const RootStore* roots) { return roots && !roots->pem.empty(); }

Error checkServer(HINTERNET request, std::string_view host, TlsVersion minTls,
                  const RootStore* roots) {
  if (Error err = checkVersion(request, minTls)) return err;
  if (!hasCustomAnchors(roots)) return {};
  PCCERT_CONTEXT raw = nullptr;
  DWORD size = sizeof raw;
  if (!WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &raw, &size) || !raw) {
    return wrap("tls: reading the server certificate", lastWin32Error());
  }
  winchain::UniqueCert leaf(raw);
  // The certificates the server sent are in the leaf's store.
  ChainCheck check = winchain::checkWithEngine(leaf.get(), leaf->hCertStore, host, roots);
  if (check.trusted) return {};
  return Error("tls: server certificate: " + check.reason);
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
