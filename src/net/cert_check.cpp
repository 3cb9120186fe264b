#include "net/cert_check.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>
#include <optional>

#include "net/rootstore.hpp"

namespace tw::net {

namespace {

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

UniqueX509 x509FromDer(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return UniqueX509(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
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
  auto cert = x509FromDer(der);
  ERR_clear_error();
  if (!cert) return {};
  return {oneLine(X509_get_subject_name(cert.get())), oneLine(X509_get_issuer_name(cert.get()))};
}

std::string topIssuer(const CertChain& chain) {
  return chain.empty() ? std::string() : certNamesOf(chain.back()).issuer;
}

std::string interceptionText(std::string_view issuer) {
  return "something on this machine or network intercepts TLS: issued by " + std::string(issuer);
}

namespace {

// What a connection's check needs and found: attached to the connection by
// prepareTlsClient, read by the context's verification callback and, after
// a refusal, by tlsFailure. Freed with the connection.
struct PeerCheck {
  std::string host;
  const RootStore* roots = nullptr;
  std::optional<ChainCheck> result;
};

void freePeerCheck(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<PeerCheck*>(ptr);
}

int peerCheckIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, freePeerCheck);
  return index;
}

PeerCheck* peerCheckOf(const SSL* ssl) {
  return ssl ? static_cast<PeerCheck*>(SSL_get_ex_data(ssl, peerCheckIndex())) : nullptr;
}

// In place of X509_verify_cert: the chain the server presented (the leaf,
// then the rest of what it sent) goes to checkChain, which on Windows is
// the system's chain engine.
int verifyPeer(X509_STORE_CTX* store, void*) {
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  PeerCheck* check = peerCheckOf(ssl);
  // A connection prepareTlsClient did not ready keeps OpenSSL's own check.
  if (!check) return X509_verify_cert(store);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(store);
  STACK_OF(X509)* chain = sk_X509_new_null();
  if (!chain || !leaf || !sk_X509_push(chain, leaf)) {
    sk_X509_free(chain);
    X509_STORE_CTX_set_error(store, X509_V_ERR_OUT_OF_MEM);
    return 0;
  }
  for (int i = 0; sent && i < sk_X509_num(sent); ++i) {
    X509* cert = sk_X509_value(sent, i);
    if (X509_cmp(cert, leaf) != 0) sk_X509_push(chain, cert);
  }
  CertChain der = chainOf(chain);
  sk_X509_free(chain);  // the stack only: the certificates are the handshake's
  check->result = checkChain(der, check->host, check->roots);
  ERR_clear_error();
  if (check->result->trusted) {
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return 1;
  }
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

}  // namespace

void useChainCheck(SSL_CTX* ctx) { SSL_CTX_set_cert_verify_callback(ctx, verifyPeer, nullptr); }

Error prepareTlsClient(SSL* ssl, const std::string& host, TlsVersion minTls,
                       const RootStore* roots) {
  // On the connection itself: it took its settings from its context when it
  // was made, before these were known.
  if (!SSL_set_min_proto_version(ssl,
                                 minTls == TlsVersion::tls13 ? TLS1_3_VERSION : TLS1_2_VERSION)) {
    return Error(opensslError());
  }
  SSL_set_options(ssl, SSL_OP_NO_RENEGOTIATION);
  auto check = std::make_unique<PeerCheck>();
  check->host = host;
  check->roots = roots;
  if (!SSL_set_ex_data(ssl, peerCheckIndex(), check.get())) return Error(opensslError());
  check.release();  // the connection's now
  // An address is never sent as a name (SNI); checkChain checks it against
  // the certificate's addresses.
  std::unique_ptr<ASN1_OCTET_STRING, decltype(&ASN1_OCTET_STRING_free)> address(
      a2i_IPADDRESS(host.c_str()), &ASN1_OCTET_STRING_free);
  ERR_clear_error();
  if (!address && !SSL_set_tlsext_host_name(ssl, host.c_str())) return Error(opensslError());
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  return {};
}

std::string tlsFailure(SSL* ssl, std::string text) {
  if (!ssl) return text;
  const PeerCheck* check = peerCheckOf(ssl);
  if (check && check->result && !check->result->trusted) {
    text += ": " + check->result->reason;
    if (check->result->unknownRoot) {
      std::string issuer = topIssuer(chainOf(SSL_get_peer_cert_chain(ssl)));
      if (!issuer.empty()) text += " \xe2\x80\x94 " + interceptionText(issuer);
    }
    return text;
  }
  long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) text += ": " + std::string(X509_verify_cert_error_string(verify));
  return text;
}

}  // namespace tw::net
