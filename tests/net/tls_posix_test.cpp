// TLS of both transports against a local server with the test CA of
// tests/data/tls (POSIX only: the server needs OpenSSL).

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/env.hpp"
#include "net/http.hpp"
#include "net/tls.hpp"
#include "net/websocket.hpp"
#include "support/tls_ws_server_posix.hpp"

namespace tw::net {
namespace {

using tw::testing::startTlsWsServer;
using tw::testing::TlsServerOptions;

std::string dataFile(const std::string& name) {
  return envOr("TW_TEST_DATA", "tests/data") + "/tls/" + name;
}

std::shared_ptr<const RootStore> testCa() {
  std::ifstream in(dataFile("ca.pem"));
  std::stringstream text;
  text << in.rdbuf();
  auto roots = rootStoreFromPem(text.str());
  EXPECT_TRUE(roots) << roots.error().message();
  return roots ? *roots : nullptr;
}

TlsServerOptions serverFor(const std::string& leaf, bool tls12Only = false) {
  return {dataFile(leaf + ".pem"), dataFile(leaf + ".key"), tls12Only};
}

struct Case {
  std::string name;
  std::string leaf;
  bool tls12Only;
  bool withTestCa;  // else the system's anchors
  TlsVersion floor;
  bool accepted;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"test CA trusted", "localhost", false, true, TlsVersion::tls13, true},
      {"system store does not know the test CA", "localhost", false, false, TlsVersion::tls13,
       false},
      {"TLS 1.2 server under a 1.3 floor", "localhost", true, true, TlsVersion::tls13, false},
      {"TLS 1.2 server under a 1.2 floor", "localhost", true, true, TlsVersion::tls12, true},
      {"certificate for another name", "other", false, true, TlsVersion::tls13, false},
  };
  return all;
}

TEST(TlsPosix, WebSocketChecksTheServer) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    auto server = startTlsWsServer(serverFor(c.leaf, c.tls12Only));
    WebSocketDialOptions options;
    if (c.withTestCa) options.roots = testCa();
    options.minTls = c.floor;
    auto ws = dialWebSocket(Context(), server->url("/agent"), options);
    if (!c.accepted) {
      ASSERT_FALSE(ws) << "connected";
      EXPECT_NE(ws.error().message().find("tls handshake"), std::string::npos)
          << ws.error().message();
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

// The wss server answers a plain https request with 400, which is enough to
// see that the TLS part of an exchange was accepted or refused.
TEST(TlsPosix, HttpChecksTheServer) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    auto server = startTlsWsServer(serverFor(c.leaf, c.tls12Only));
    HttpClientOptions options;
    if (c.withTestCa) options.roots = testCa();
    options.minTls = c.floor;
    std::string url = "https://localhost:" + std::to_string(server->port()) + "/";
    auto resp = newHttpClient(options)->send(Context(), {"GET", url, {}, ""});
    if (!c.accepted) {
      ASSERT_FALSE(resp) << "answered " << (*resp)->status();
      EXPECT_EQ(resp.error().message().rfind("GET \"" + url + "\": ", 0), 0u)
          << resp.error().message();
      continue;
    }
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ((*resp)->status(), 400);
  }
}

}  // namespace
}  // namespace tw::net
