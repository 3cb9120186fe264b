// TLS of both transports against the loopback TLS server of tests/support,
// whose certificates come from the test CA of tests/data/tls.

#include "net/tls.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/env.hpp"
#include "net/http.hpp"
#include "net/websocket.hpp"
#include "support/tls_ws_server.hpp"
#include "support/wine.hpp"

namespace tw::net {
namespace {

using namespace std::chrono_literals;
using tw::testing::startTlsWsServer;
using tw::testing::TlsOffer;
using tw::testing::TlsServerOptions;

std::string dataFile(const std::string& name) {
  return envOr("TW_TEST_DATA", "tests/data") + "/tls/" + name;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Which anchors a client is given.
enum class Anchors {
  testCa,    // the CA that issued the servers' certificates
  wrongCa,   // a certificate that issued nothing the servers show
  system,    // loadSystemRoots(): the operating system's store
  defaults,  // none given: the transport's own default
};

std::shared_ptr<const RootStore> anchorsFor(Anchors a) {
  Result<std::shared_ptr<const RootStore>> roots;
  switch (a) {
    case Anchors::testCa:
      roots = rootStoreFromPem(readFile(dataFile("ca.pem")));
      break;
    case Anchors::wrongCa:
      roots = rootStoreFromPem(readFile(dataFile("other.pem")));
      break;
    case Anchors::system:
      roots = loadSystemRoots();
      break;
    case Anchors::defaults:
      return nullptr;
  }
  EXPECT_TRUE(roots) << roots.error().message();
  return roots ? *roots : nullptr;
}

TlsServerOptions serverFor(const std::string& leaf, TlsOffer offer) {
  return {dataFile(leaf + ".pem"), dataFile(leaf + ".key"), offer};
}

struct Case {
  std::string name;
  std::string leaf;
  TlsOffer offer;
  Anchors anchors;
  TlsVersion floor;
  bool accepted;
};

// Neither the system's store nor the defaults know the test CA. A server
// that offers both versions is accepted under a TLS 1.3 floor only if 1.3
// was negotiated.
const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"test CA trusted", "localhost", TlsOffer::both, Anchors::testCa, TlsVersion::tls13, true},
      {"TLS 1.3-only server", "localhost", TlsOffer::tls13Only, Anchors::testCa, TlsVersion::tls13,
       true},
      {"TLS 1.2-only server under a 1.3 floor", "localhost", TlsOffer::tls12Only, Anchors::testCa,
       TlsVersion::tls13, false},
      {"TLS 1.2-only server under a 1.2 floor", "localhost", TlsOffer::tls12Only, Anchors::testCa,
       TlsVersion::tls12, true},
      {"system store", "localhost", TlsOffer::both, Anchors::system, TlsVersion::tls13, false},
      {"default anchors", "localhost", TlsOffer::both, Anchors::defaults, TlsVersion::tls13, false},
      {"anchors that did not issue the certificate", "localhost", TlsOffer::both, Anchors::wrongCa,
       TlsVersion::tls13, false},
      {"certificate for another name", "other", TlsOffer::both, Anchors::testCa, TlsVersion::tls13,
       false},
  };
  return all;
}

// A refused server is refused during the TLS handshake: it never sees the
// upgrade request, let alone a frame.
TEST(Tls, WebSocketChecksTheServer) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    auto server = startTlsWsServer(serverFor(c.leaf, c.offer));
    WebSocketDialOptions options;
    options.roots = anchorsFor(c.anchors);
    options.minTls = c.floor;
    auto ws = dialWebSocket(Context(), server->url("/agent"), options);
    if (!c.accepted) {
      ASSERT_FALSE(ws) << "connected";
      EXPECT_NE(ws.error().message().find("tls handshake"), std::string::npos)
          << ws.error().message();
      EXPECT_FALSE(server->accept(100ms)) << "the server saw a WebSocket handshake";
      EXPECT_TRUE(server->plainRequests().empty());
      continue;
    }
    ASSERT_TRUE(ws) << ws.error().message();
    auto conn = server->accept();
    ASSERT_TRUE(conn);
    ASSERT_FALSE((*ws)->writeText(Context(), "over tls"));
    auto got = conn->receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data, "over tls");
    conn->send("back");
    auto back = (*ws)->read(Context());
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->data, "back");
  }
}

// The HTTP clients (libcurl, WinHTTP) with the same anchors and floors. The
// server answers a plain https request with 400 and records it, so a
// refused server can be shown never to have seen the request's body.
TEST(Tls, HttpChecksTheServer) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    // Wine's WinHTTP cannot negotiate TLS 1.3 at all; Windows 11 can.
    if (tw::testing::runningUnderWine() && c.accepted && c.floor == TlsVersion::tls13) continue;
    auto server = startTlsWsServer(serverFor(c.leaf, c.offer));
    HttpClientOptions options;
    options.roots = anchorsFor(c.anchors);
    options.minTls = c.floor;
    std::string url = "https://localhost:" + std::to_string(server->port()) + "/x";
    auto resp = newHttpClient(options)->send(Context(), {"POST", url, {}, "secret body"});
    if (!c.accepted) {
      ASSERT_FALSE(resp) << "answered " << (*resp)->status();
      EXPECT_EQ(resp.error().message().rfind("POST \"" + url + "\": ", 0), 0u)
          << resp.error().message();
      EXPECT_TRUE(server->plainRequests().empty()) << "a refused server got the request";
      continue;
    }
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ((*resp)->status(), 400);
    auto seen = server->plainRequests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body, "secret body");
  }
}

TEST(Tls, AnchorsFromPem) {
  const std::string ca = readFile(dataFile("ca.pem"));
  const std::string other = readFile(dataFile("other.pem"));
  struct PemCase {
    std::string name;
    std::string pem;
    const char* error;  // part of the error; null when it loads
  };
  std::string broken = ca;
  broken[broken.find('\n') + 5] = '*';
  const std::vector<PemCase> pems = {
      {"one certificate", ca, nullptr},
      {"a bundle with comments between its certificates", "# first\n" + ca + "# second\n" + other,
       nullptr},
      {"empty", "", "no PEM certificate found"},
      {"not PEM", "hello", "no PEM certificate found"},
      {"a certificate that does not parse", broken, "does not parse"},
      {"a bundle whose second certificate does not parse", ca + broken, "certificate 2"},
  };
  for (const auto& p : pems) {
    SCOPED_TRACE(p.name);
    auto roots = rootStoreFromPem(p.pem);
    if (!p.error) {
      EXPECT_TRUE(roots) << roots.error().message();
      continue;
    }
    ASSERT_FALSE(roots);
    EXPECT_NE(roots.error().message().find(p.error), std::string::npos) << roots.error().message();
  }
}

}  // namespace
}  // namespace tw::net
