#include "net/cert_check.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>

#include "net/rootstore.hpp"

namespace tw::net {

namespace {

using UniqueX509 = std::unique_ptr<X509, decltype(&X509_free)>;

UniqueX509 parse(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return UniqueX509(d2i_X509(nullptr, &p, static_cast<long>(der.size())), &X509_free);
}

std::string oneLine(const X509_NAME* name) {
  if (!name) return {};
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), &BIO_free);
  if (!out || X509_NAME_print_ex(out.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0) {
    return {};
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(out.get(), &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

bool isUnknownRoot(long code) {
  return code == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT ||
         code == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY ||
         code == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN ||
         code == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT || code == X509_V_ERR_CERT_UNTRUSTED;
}

std::vector<std::string> chainOf(STACK_OF(X509) * chain) {
  std::vector<std::string> out;
  for (int i = 0; chain && i < sk_X509_num(chain); ++i) {
    X509* cert = sk_X509_value(chain, i);
    int n = i2d_X509(cert, nullptr);
    if (n <= 0) continue;
    std::string der(static_cast<std::size_t>(n), '\0');
    auto* p = reinterpret_cast<unsigned char*>(der.data());
    i2d_X509(cert, &p);
    out.push_back(std::move(der));
  }
  return out;
}

CertNames certNamesOf(std::string_view der) {
  auto cert = parse(der);
  ERR_clear_error();
  if (!cert) return {};
  return {oneLine(X509_get_subject_name(cert.get())), oneLine(X509_get_issuer_name(cert.get()))};
}

ChainCheck checkChain(const CertChain& chain, std::string_view host, const RootStore& anchors) {
  ChainCheck out;
  if (chain.empty()) {
    out.reason = "the server sent no certificate";
    return out;
  }
  std::vector<UniqueX509> certs;
  for (const auto& der : chain) {
    certs.push_back(parse(der));
    if (!certs.back()) {
      ERR_clear_error();
      out.reason = "a certificate of the chain does not parse";
      return out;
    }
  }
  struct StackFree {
    // The stack only: the certificates belong to certs.
    void operator()(STACK_OF(X509) * s) const noexcept { sk_X509_free(s); }
  };
  std::unique_ptr<STACK_OF(X509), StackFree> untrusted(sk_X509_new_null());
  for (std::size_t i = 1; i < certs.size(); ++i) sk_X509_push(untrusted.get(), certs[i].get());
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                      &X509_STORE_CTX_free);
  auto store = anchors.anchors();
  if (!store) {
    out.reason = store.error().message();
    return out;
  }
  if (!ctx || !X509_STORE_CTX_init(ctx.get(), store->get(), certs[0].get(), untrusted.get())) {
    out.reason = "tls: " + opensslError();
    return out;
  }
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set1_host(param, host.data(), host.size());
  // An address in the URL is checked as an address, as the connection's
  // own check does.
  if (X509_VERIFY_PARAM_set1_ip_asc(param, std::string(host).c_str()) == 1) {
    X509_VERIFY_PARAM_set1_host(param, nullptr, 0);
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

std::string topIssuer(const CertChain& chain) {
  return chain.empty() ? std::string() : certNamesOf(chain.back()).issuer;
}

std::string interceptionText(std::string_view issuer) {
  return "something on this machine or network intercepts TLS: issued by " + std::string(issuer);
}

Error prepareTlsClient(SSL* ssl, const std::string& host, TlsVersion minTls, X509_STORE* anchors) {
  // On the connection itself: it took its settings from its context when it
  // was made, before these were known.
  if (!SSL_set_min_proto_version(ssl,
                                 minTls == TlsVersion::tls13 ? TLS1_3_VERSION : TLS1_2_VERSION)) {
    return Error(opensslError());
  }
  SSL_set_options(ssl, SSL_OP_NO_RENEGOTIATION);
  if (anchors && !SSL_set1_verify_cert_store(ssl, anchors)) {
    return Error(opensslError());
  }
  // An address is checked against the certificate's addresses and never
  // sent as a name; a name is both.
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
    ERR_clear_error();
    if (!SSL_set1_host(ssl, host.c_str()) || !SSL_set_tlsext_host_name(ssl, host.c_str())) {
      return Error(opensslError());
    }
  }
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  return {};
}

std::string tlsFailure(SSL* ssl, std::string text) {
  if (!ssl) return text;
  long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) text += ": " + std::string(X509_verify_cert_error_string(verify));
  if (isUnknownRoot(verify)) {
    std::string issuer = topIssuer(chainOf(SSL_get_peer_cert_chain(ssl)));
    if (!issuer.empty()) text += " \xe2\x80\x94 " + interceptionText(issuer);
  }
  return text;
}

}  // namespace tw::net
