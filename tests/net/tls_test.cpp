// TLS of both transports against the loopback TLS server of tests/support,
// whose certificates come from the test CA of tests/data/tls.

#include "net/tls.hpp"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/env.hpp"
#include "net/http.hpp"
#include "net/internal/http_beast.hpp"
#include "net/websocket.hpp"
#include "support/env_guard.hpp"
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

// The system HTTP clients (Beast on Linux, WinHTTP) with the same anchors and floors. The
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

// A proxy that opens tunnels: it answers a CONNECT with 200, then carries
// bytes both ways until either side closes. It records each CONNECT's head.
// Asynchronous on a thread of its own, which stopping ends at once wherever
// it waits (closing a socket another thread blocks on does not wake it,
// under Wine above all).
class TunnelProxy {
 public:
  TunnelProxy() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    acceptor_.async_accept(client_, [this](error_code ec) {
      if (!ec) readHead();
    });
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TunnelProxy() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::vector<std::string> heads() const {
    std::lock_guard lock(mu_);
    return heads_;
  }

 private:
  using tcp = boost::asio::ip::tcp;
  using error_code = boost::system::error_code;
  using Buffer = std::array<char, 16384>;

  void readHead() {
    boost::asio::async_read_until(
        client_, boost::asio::dynamic_buffer(head_), "\r\n\r\n", [this](error_code ec, std::size_t) {
          if (ec) return;
          {
            std::lock_guard lock(mu_);
            heads_.push_back(head_);
          }
          // "CONNECT host:port HTTP/1.1": only the port matters on the loopback.
          std::string target = head_.substr(8, head_.find(' ', 8) - 8);
          auto port = static_cast<std::uint16_t>(std::stoi(target.substr(target.rfind(':') + 1)));
          origin_.async_connect({boost::asio::ip::make_address("127.0.0.1"), port},
                                [this](error_code ec) {
                                  if (ec) return;
                                  boost::asio::async_write(
                                      client_, boost::asio::buffer(kEstablished),
                                      [this](error_code ec, std::size_t) {
                                        if (ec) return;
                                        pump(client_, origin_, up_);
                                        pump(origin_, client_, down_);
                                      });
                                });
        });
  }

  void pump(tcp::socket& from, tcp::socket& to, Buffer& buf) {
    from.async_read_some(boost::asio::buffer(buf), [&](error_code ec, std::size_t n) {
      if (ec) return closeBoth();
      boost::asio::async_write(to, boost::asio::buffer(buf.data(), n),
                               [&](error_code ec, std::size_t) {
                                 if (ec) return closeBoth();
                                 pump(from, to, buf);
                               });
    });
  }

  // Either side's end ends the tunnel: the far side may well keep its
  // connection open for the next request.
  void closeBoth() {
    error_code ignored;
    for (tcp::socket* s : {&client_, &origin_}) {
      s->cancel(ignored);
      s->close(ignored);
    }
  }

  static constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  tcp::socket client_{io_};
  tcp::socket origin_{io_};
  std::string head_;
  Buffer up_{};
  Buffer down_{};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> heads_;
};

// An https request through a proxy goes through its tunnel, with the
// proxy's credentials in the CONNECT only: the server is verified at the
// far end of the tunnel as if reached directly, and gets the request and
// its body, and nothing of the proxy's. (The Linux agent's client; WinHTTP
// takes no credentials in the proxy variable.)
TEST(Tls, HttpsThroughAProxyTunnel) {
  auto server = startTlsWsServer(serverFor("localhost", TlsOffer::both));
  TunnelProxy proxy;
  tw::testing::EnvGuard env{{"https_proxy", std::nullopt},
                            {"HTTPS_PROXY", "http://agent%40corp:p%3Ass@127.0.0.1:" +
                                                std::to_string(proxy.port())},
                            {"http_proxy", std::nullopt},  {"all_proxy", std::nullopt},
                            {"ALL_PROXY", std::nullopt},   {"no_proxy", std::nullopt},
                            {"NO_PROXY", std::nullopt}};
  HttpClientOptions options;
  options.roots = anchorsFor(Anchors::testCa);
  options.timeout = 10s;
  options.proxyFromEnvironment = true;
  std::string url = "https://localhost:" + std::to_string(server->port()) + "/x";
  auto resp = newBeastHttpClient(options)->send(Context(), {"POST", url, {}, "secret body"});
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ((*resp)->status(), 400);

  auto heads = proxy.heads();
  ASSERT_EQ(heads.size(), 1u);
  const std::string destination = "localhost:" + std::to_string(server->port());
  EXPECT_EQ(heads[0].rfind("CONNECT " + destination + " HTTP/1.1\r\n", 0), 0u) << heads[0];
  // base64("agent@corp:p:ss")
  EXPECT_NE(heads[0].find("\r\nProxy-Authorization: Basic YWdlbnRAY29ycDpwOnNz\r\n"),
            std::string::npos)
      << heads[0];
  auto seen = server->plainRequests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, "secret body");
  EXPECT_FALSE(seen[0].header("Proxy-Authorization"));
}

}  // namespace
}  // namespace tw::net
