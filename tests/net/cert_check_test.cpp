// The chain checks of a diagnosis, with the test CA's material: trusted,
// trusted only with extra anchors, an unknown root, a name that does not
// match.

#include "net/cert_check.hpp"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fstream>
#include <sstream>

#include "base/env.hpp"
#include "net/rootstore.hpp"

namespace tw::net {
namespace {

// A file that cannot be opened gives an empty string without failing here; for a certificate, the
// check in derOf then reports it.
std::string pemFile(const std::string& name) {
  std::ifstream in(envOr("TW_TEST_DATA", "tests/data") + "/tls/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Only the first certificate in the text is read. The BIO reads pem in place without a copy, so
// pem must outlive it.
std::string derOf(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> in(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr), &X509_free);
  EXPECT_TRUE(cert);
  int n = i2d_X509(cert.get(), nullptr);
  std::string der(static_cast<std::size_t>(n), '\0');
  // i2d_X509 moves the pointer it is given past the bytes it wrote, so it gets a copy and not the
  // string's own.
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509(cert.get(), &p);
  return der;
}

std::shared_ptr<const RootStore> anchors(const std::string& pemName) {
  auto roots = rootStoreFromPem(pemFile(pemName));
  EXPECT_TRUE(roots) << roots.error().message();
  return *roots;
}

TEST(CertCheck, NamesAndVerdicts) {
  const CertChain localhost = {derOf(pemFile("localhost.pem"))};
  const CertChain other = {derOf(pemFile("other.pem"))};
  EXPECT_EQ(certNamesOf(localhost[0]).subject, "CN=localhost");
  EXPECT_EQ(topIssuer(localhost), "CN=Tarnwick Test CA");
  // An empty chain has no issuer to name and gives an empty string.
  EXPECT_EQ(topIssuer({}), "");

  struct Case {
    const char* name;
    // A reference, so the chains must be declared before the table and outlive it.
    const CertChain& chain;
    const char* host;
    std::shared_ptr<const RootStore> roots;
    bool trusted;
    bool unknownRoot;
  };
  const auto ca = anchors("ca.pem");
  const auto wrong = anchors("other.pem");
  // The two flags tell the refusals apart: with the wrong anchors unknownRoot is set, while a
  // wrong name under the right CA leaves both false, because the root was found and only the host
  // differs.
  const Case cases[] = {
      {"the issuing CA", localhost, "localhost", ca, true, false},
      {"anchors that issued nothing here", localhost, "localhost", wrong, false, true},
      {"a certificate for another name", other, "localhost", ca, false, false},
      {"an address the certificate does not name", localhost, "127.0.0.1", ca, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChainCheck check = checkChain(c.chain, c.host, *c.roots);
    EXPECT_EQ(check.trusted, c.trusted) << check.reason;
    EXPECT_EQ(check.unknownRoot, c.unknownRoot) << check.reason;
    // A reason is given exactly when the chain is refused.
    EXPECT_EQ(check.reason.empty(), c.trusted) << check.reason;
  }
  // A chain with no certificate, or with bytes that are not one, is refused even with the right
  // anchors.
  EXPECT_FALSE(checkChain({}, "localhost", *ca).trusted);
  EXPECT_FALSE(checkChain({"not a certificate"}, "localhost", *ca).trusted);
}

// Extra anchors add to the base ones rather than replace them.
TEST(CertCheck, ExtraAnchorsAddToTheBase) {
  const CertChain localhost = {derOf(pemFile("localhost.pem"))};
  const CertChain other = {derOf(pemFile("other.pem"))};
  // other.pem, a leaf, issued nothing the chains hold.
  const auto base = anchors("other.pem");
  // Refused with the base alone, so the success below can only come from the added CA.
  EXPECT_FALSE(checkChain(localhost, "localhost", *base).trusted);
  auto both = withExtraAnchors(*base, pemFile("ca.pem"));
  ASSERT_TRUE(both) << both.error().message();
  EXPECT_TRUE(checkChain(localhost, "localhost", **both).trusted);
  // The same certificate was refused for localhost in the other test; under its own name it
  // passes.
  EXPECT_TRUE(checkChain(other, "other.invalid", **both).trusted);
  // Extra text without a certificate is an error, not a silent return of the base anchors.
  EXPECT_FALSE(withExtraAnchors(*base, "no certificate here"));
}

}  // namespace
}  // namespace tw::net
