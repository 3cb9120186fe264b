// On Windows a server's chain is judged by the system's chain engine, from
// OpenSSL's handshake (the WebSocket), WinHTTP's check of our own anchors
// and a diagnosis's checkChain alike. Unknown roots come from CAs each test
// makes for itself.
//
// Wine differs from Windows here: its engine trusts the roots of the
// host's bundle it imported and none added to the ROOT store afterwards, and
// it has no "Disallowed" store, so a root only the system's store holds (the
// stand-in for one Windows fetches on demand) and a distrusted root cannot
// be shown under Wine; what the engine decides about the rest can.

// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <sstream>

#include "base/env.hpp"
#include "net/cert_check.hpp"
#include "net/http.hpp"
#include "net/rootstore.hpp"
#include "net/websocket.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_ws_server.hpp"

namespace tw::net {
namespace {

using namespace std::chrono_literals;

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string testData(const std::string& name) {
  return readText(envOr("TW_TEST_DATA", "tests/data") + "/tls/" + name);
}

struct KeyFree {
  void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
using UniqueKey = std::unique_ptr<EVP_PKEY, KeyFree>;

std::string derOf(X509* cert) {
  int n = i2d_X509(cert, nullptr);
  std::string der(static_cast<std::size_t>(n), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509(cert, &p);
  return der;
}

std::string pemOf(X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_X509(out.get(), cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string pemOf(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_PrivateKey(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// A certificate for key, named cn, signed by issuerKey (issuer null: by
// itself), with the extensions given as OpenSSL's configuration values.
UniqueX509 makeCert(const std::string& cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey,
                    const std::vector<std::pair<int, const char*>>& extensions) {
  UniqueX509 cert(X509_new());
  X509_set_version(cert.get(), X509_VERSION_3);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, signer, cert.get(), nullptr, nullptr, 0);
  for (const auto& [nid, value] : extensions) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    EXPECT_NE(ext, nullptr) << value;
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  EXPECT_GT(X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()), 0);
  return cert;
}

// A CA made for one test and the certificate it issued for "localhost",
// with the files a TLS server needs.
struct ThrowawayCa {
  ThrowawayCa() {
    unsigned char tag[4];
    RAND_bytes(tag, sizeof tag);
    name = "Throwaway Test CA " +
           std::to_string(tag[0] * 16777216u + tag[1] * 65536u + tag[2] * 256u + tag[3]);
    caKey.reset(EVP_RSA_gen(2048));
    ca = makeCert(name, caKey.get(), nullptr, nullptr,
                  {{NID_basic_constraints, "critical,CA:TRUE"},
                   {NID_key_usage, "critical,keyCertSign,cRLSign"},
                   {NID_subject_key_identifier, "hash"}});
    leafKey.reset(EVP_RSA_gen(2048));
    leaf = makeCert("localhost", leafKey.get(), ca.get(), caKey.get(),
                    {{NID_basic_constraints, "critical,CA:FALSE"},
                     {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
                     {NID_ext_key_usage, "serverAuth"},
                     {NID_subject_alt_name, "DNS:localhost"},
                     {NID_authority_key_identifier, "keyid:always"}});
    std::ofstream(dir.join("leaf.pem"), std::ios::binary) << pemOf(leaf.get());
    std::ofstream(dir.join("leaf.key"), std::ios::binary) << pemOf(leafKey.get());
  }
  CertChain chain() const { return {derOf(leaf.get())}; }
  std::string caPem() const { return pemOf(ca.get()); }
  tw::testing::TlsServerOptions server() const {
    return {dir.join("leaf.pem"), dir.join("leaf.key")};
  }

  std::string name;
  UniqueKey caKey, leafKey;
  UniqueX509 ca, leaf;
  tw::testing::TempDir dir;
};

std::shared_ptr<const RootStore> systemRoots() {
  auto roots = loadSystemRoots();
  EXPECT_TRUE(roots) << roots.error().message();
  return *roots;
}

std::shared_ptr<const RootStore> systemAndTestCa() {
  auto both = withExtraAnchors(*systemRoots(), testData("ca.pem"));
  EXPECT_TRUE(both) << both.error().message();
  return *both;
}

std::shared_ptr<const RootStore> testCaAlone() {
  auto alone = rootStoreFromPem(testData("ca.pem"));
  EXPECT_TRUE(alone) << alone.error().message();
  return *alone;
}

CertChain testLeaf() {
  std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new(BIO_s_mem()), &BIO_free);
  const std::string pem = testData("localhost.pem");
  BIO_write(in.get(), pem.data(), static_cast<int>(pem.size()));
  UniqueX509 cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
  EXPECT_TRUE(cert);
  return {derOf(cert.get())};
}

// The verdicts of the engine, as a diagnosis and every handshake get them.
TEST(SystemChainEngine, JudgesChainsAsWindowsDoes) {
  ThrowawayCa unknown;
  struct Case {
    const char* name;
    CertChain chain;
    const char* host;
    std::shared_ptr<const RootStore> roots;
    bool trusted;
    bool unknownRoot;
    const char* reason;  // part of the reason when refused
  };
  CertChain unknownWithItsRoot = unknown.chain();
  unknownWithItsRoot.push_back(derOf(unknown.ca.get()));
  const Case cases[] = {
      {"a root nobody trusts", unknown.chain(), "localhost", systemAndTestCa(), false, true,
       "CERT_E_CHAINING"},
      {"a root nobody trusts, sent along", unknownWithItsRoot, "localhost", systemAndTestCa(),
       false, true, "CERT_E_UNTRUSTEDROOT"},
      {"the same with the system's defaults", unknownWithItsRoot, "localhost", nullptr, false, true,
       "CERT_E_UNTRUSTEDROOT"},
      {"the CA file's anchor", testLeaf(), "localhost", systemAndTestCa(), true, false, ""},
      {"the CA file's anchor, another name", testLeaf(), "other.invalid", systemAndTestCa(), false,
       false, "CERT_E_CN_NO_MATCH"},
      {"the CA file's anchor without the CA file", testLeaf(), "localhost", systemRoots(), false,
       true, "CERT_E_"},
      {"anchors that stand alone, another root", unknownWithItsRoot, "localhost", testCaAlone(),
       false, true, "given trust anchors"},
      {"anchors that stand alone, their own chain", testLeaf(), "localhost", testCaAlone(), true,
       false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChainCheck check = checkChain(c.chain, c.host, c.roots.get());
    EXPECT_EQ(check.trusted, c.trusted) << check.reason;
    EXPECT_EQ(check.unknownRoot, c.unknownRoot) << check.reason;
    EXPECT_NE(check.reason.find(c.reason), std::string::npos) << check.reason;
    EXPECT_EQ(check.reason.empty(), c.trusted) << check.reason;
  }
}

// The broker's connection: OpenSSL carries TLS 1.3, the engine decides.
TEST(SystemChainEngine, DecidesTheWebSocketsHandshake) {
  ThrowawayCa unknown;
  struct Case {
    const char* name;
    const ThrowawayCa* ca;  // null: the test CA of tests/data/tls
    std::shared_ptr<const RootStore> roots;
    const char* error;  // part of the refusal; "" when it connects
  };
  const Case cases[] = {
      {"the CA file's anchor", nullptr, systemAndTestCa(), ""},
      {"a root nobody trusts", &unknown, systemAndTestCa(),
       "something on this machine or network intercepts TLS: issued by CN="},
      {"the test CA without the CA file", nullptr, systemRoots(),
       "something on this machine or network intercepts TLS: issued by CN=Tarnwick Test CA"},
  };
  const std::string dataDir = envOr("TW_TEST_DATA", "tests/data") + "/tls/";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = tw::testing::startTlsWsServer(
        c.ca ? c.ca->server()
             : tw::testing::TlsServerOptions{dataDir + "localhost.pem", dataDir + "localhost.key"});
    auto ws = dialWebSocket(Context(), server->url("/agent"), {.roots = c.roots});
    if (!*c.error) {
      ASSERT_TRUE(ws) << ws.error().message();
      EXPECT_TRUE(server->accept(5s));
      continue;
    }
    ASSERT_FALSE(ws);
    const std::string& text = ws.error().message();
    EXPECT_NE(text.find("tls handshake: certificate verify failed"), std::string::npos) << text;
    EXPECT_NE(text.find(c.error), std::string::npos) << text;
    if (c.ca) {
      EXPECT_NE(text.find(c.ca->name), std::string::npos) << text;
    }
    EXPECT_FALSE(server->accept(100ms));
  }
}

// WinHTTP takes no anchors of ours: with the CA file's it lets an unknown
// authority through and the engine judges the chain against the system's
// and the CA file's anchors together, before any body goes out.
TEST(SystemChainEngine, DecidesWinHttpsServerWithTheCaFile) {
  ThrowawayCa unknown;
  const std::string dataDir = envOr("TW_TEST_DATA", "tests/data") + "/tls/";
  const tw::testing::TlsServerOptions testCaServer{dataDir + "localhost.pem",
                                                   dataDir + "localhost.key"};
  struct Case {
    const char* name;
    tw::testing::TlsServerOptions server;
    std::shared_ptr<const RootStore> roots;
    bool accepted;
  };
  const Case cases[] = {
      {"the CA file's anchor", testCaServer, systemAndTestCa(), true},
      {"the CA file's anchor without the CA file", testCaServer, systemRoots(), false},
      {"a root nobody trusts, the CA file set", unknown.server(), systemAndTestCa(), false},
      {"anchors that stand alone, another root", unknown.server(), testCaAlone(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = tw::testing::startTlsWsServer(c.server);
    const std::string url = "https://localhost:" + std::to_string(server->port()) + "/x";
    auto resp = newHttpClient({.roots = c.roots})->send(Context(), {"POST", url, {}, "body"});
    if (!c.accepted) {
      ASSERT_FALSE(resp) << "answered " << (*resp)->status();
      EXPECT_TRUE(server->plainRequests().empty()) << "a refused server got the request";
      continue;
    }
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ((*resp)->status(), 400);
    auto seen = server->plainRequests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body, "body");
  }
}

}  // namespace
}  // namespace tw::net
