// A chain judged by OpenSSL against the anchors of a RootStore: the system
// bundle's text and any added to it.

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>

#include "base/allocator.hpp"
#include "net/cert_check.hpp"
#include "net/rootstore.hpp"

namespace tw::net {

namespace {

// A verify result that means: the chain leads to a root the anchors do not
// hold.
bool isUnknownRoot(long code) {
  return code == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT ||
         code == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY ||
         code == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN ||
         code == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT || code == X509_V_ERR_CERT_UNTRUSTED;
}

// The anchors of roots, or without any OpenSSL's idea of the system's
// (which honours SSL_CERT_FILE and SSL_CERT_DIR).
Result<UniqueX509Store> anchorsOf(const RootStore* roots) {
  if (roots) return roots->anchors();
  UniqueX509Store store(X509_STORE_new());
  if (!store || !X509_STORE_set_default_paths(store.get())) {
    return Unexpected(Error("loading the default trust anchors: " + opensslError()));
  }
  return store;
}

struct StackFree {
  // The stack only: the certificates have owners of their own.
  void operator()(STACK_OF(X509) * s) const noexcept { sk_X509_free(s); }
};

ChainCheck verify(const CertChain& chain, std::string_view host, const RootStore* roots) {
  ChainCheck out;
  if (chain.empty()) {
    out.reason = "the server sent no certificate";
    return out;
  }
  std::vector<UniqueX509> certs;
  for (const auto& der : chain) {
    certs.push_back(x509FromDer(der));
    if (!certs.back()) {
      ERR_clear_error();
      out.reason = "a certificate of the chain does not parse";
      return out;
    }
  }
  std::unique_ptr<STACK_OF(X509), StackFree> untrusted(sk_X509_new_null());
  for (std::size_t i = 1; i < certs.size(); ++i) sk_X509_push(untrusted.get(), certs[i].get());
  auto store = anchorsOf(roots);
  if (!store) {
    out.reason = store.error().message();
    return out;
  }
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                      &X509_STORE_CTX_free);
  if (!ctx || !X509_STORE_CTX_init(ctx.get(), store->get(), certs[0].get(), untrusted.get())) {
    out.reason = "tls: " + opensslError();
    return out;
  }
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  // An address is checked as an address, a name as a name.
  if (X509_VERIFY_PARAM_set1_ip_asc(param, std::string(host).c_str()) != 1) {
    X509_VERIFY_PARAM_set1_host(param, host.data(), host.size());
  }
  ERR_clear_error();
  out.trusted = X509_verify_cert(ctx.get()) == 1;
  ERR_clear_error();
  if (!out.trusted) {
    long code = X509_STORE_CTX_get_error(ctx.get());
    out.reason = X509_verify_cert_error_string(code);
    out.unknownRoot = isUnknownRoot(code);
  }
  return out;
}

}  // namespace

ChainCheck checkChain(const CertChain& chain, std::string_view host, const RootStore* roots) {
  ChainCheck out = verify(chain, host, roots);
  // The anchors made for this check (about a megabyte for the system's)
  // are gone: their memory goes back at once, so an idle agent holds none.
  returnFreeMemoryToSystem();
  return out;
}

}  // namespace tw::net
