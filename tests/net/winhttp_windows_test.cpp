#include "net/winhttp_windows.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/env.hpp"
#include "net/http.hpp"
#include "net/websocket.hpp"
#include "support/env_guard.hpp"
#include "support/wine.hpp"

namespace tw::net {
namespace {

using namespace std::chrono_literals;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string readBody(HttpResponse& response) {
  std::string body;
  char buf[4096];
  for (;;) {
    auto n = response.read(buf);
    if (!n || *n == 0) break;
    body.append(buf, *n);
  }
  return body;
}

// Each URL's way out, as HTTP_PROXY, HTTPS_PROXY and NO_PROXY choose it.
TEST(WinHttpProxy, ChoosesByTheStandardVariables) {
  struct Case {
    const char* name;
    std::optional<std::string> http, https, noProxy;
    std::vector<std::pair<std::string, std::string>> routes;  // URL, proxy ("" = direct)
    const char* error = nullptr;
  };
  const std::vector<Case> cases = {
      {"nothing set", {}, {}, {}, {{"http://example.com/", ""}, {"https://example.com/", ""}}},
      {"each scheme its own proxy, a bare host:port counting as http",
       "proxy.example:3128",
       "http://secure-proxy.example",
       {},
       {{"http://example.com/", "proxy.example:3128"},
        {"https://example.com/", "secure-proxy.example:80"},
        {"http://127.0.0.1:8080/x", "proxy.example:3128"}}},
      {"only http",
       "http://[fd00::1]:3128",
       {},
       {},
       {{"http://a.example/", "[fd00::1]:3128"}, {"https://a.example/", ""}}},
      {"exceptions: domains with their subdomains, addresses, any letter case",
       "http://proxy.example:3128",
       {},
       " .Corp.example, 10.1.2.3,*.svc,[::1],,",
       {{"http://corp.example/", ""},
        {"http://build.CORP.example:8080/", ""},
        {"http://notcorp.example/", "proxy.example:3128"},
        {"http://10.1.2.3/", ""},
        {"http://10.1.2.30/", "proxy.example:3128"},
        {"http://db.svc/", ""},
        {"http://[::1]:9/", ""}}},
      {"everything excepted", "http://proxy.example:3128", {}, "*", {{"http://example.com/", ""}}},
      {"a TLS proxy, which WinHTTP cannot speak to",
       {},
       "https://proxy.example",
       {},
       {},
       "unsupported proxy scheme"},
      {"a proxy that is no URL", "http://proxy example", {}, {}, {}, "HTTP_PROXY"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::EnvGuard env{
        {"HTTP_PROXY", c.http}, {"HTTPS_PROXY", c.https}, {"NO_PROXY", c.noProxy}};
    auto config = winhttp::proxyFromEnvironment();
    if (c.error) {
      ASSERT_FALSE(config);
      EXPECT_NE(config.error().message().find(c.error), std::string::npos)
          << config.error().message();
      continue;
    }
    ASSERT_TRUE(config) << config.error().message();
    for (const auto& [url, proxy] : c.routes) {
      auto parsed = parseUrl(url);
      ASSERT_TRUE(parsed) << url;
      EXPECT_EQ(config->proxyFor(*parsed), proxy) << url;
    }
  }
}

TEST(WinHttpErrors, ReadLikeTheSystemsOwnAndKeepTheCode) {
  auto client = newHttpClient();
  // Port 1 on loopback: nothing listens there.
  auto r = client->send(Context(), {"GET", "http://127.0.0.1:1/", {}, ""});
  ASSERT_FALSE(r);
  const std::string& text = r.error().message();
  EXPECT_EQ(text.rfind("GET \"http://127.0.0.1:1/\": ", 0), 0u) << text;
  EXPECT_EQ(text.find("Windows error"), std::string::npos) << text;
  EXPECT_EQ(codeOf(r.error(), ErrorDomain::win32), ERROR_WINHTTP_CANNOT_CONNECT);
}

// The servers of tests/net/tls_servers.js, which the net_tls test starts.
struct TlsServers {
  std::string tls12, tls13, otherName, control;
};

std::optional<TlsServers> tlsServers() {
  auto tls12 = getEnv("TW_TEST_TLS12_PORT");
  auto tls13 = getEnv("TW_TEST_TLS13_PORT");
  auto other = getEnv("TW_TEST_TLS_OTHER_NAME_PORT");
  auto control = getEnv("TW_TEST_TLS_CONTROL_PORT");
  if (!tls12 || !tls13 || !other || !control) return std::nullopt;
  return TlsServers{*tls12, *tls13, *other, *control};
}

std::shared_ptr<const RootStore> anchors(const char* file) {
  std::string dir = getEnv("TW_TEST_DATA").value_or("tests/data");
  auto roots = rootStoreFromPem(readFile(dir + "/tls/" + file));
  EXPECT_TRUE(roots) << file << ": " << roots.error().message();
  return roots ? *roots : nullptr;
}

#define NEED_TLS_SERVERS(servers)                                         \
  auto servers = tlsServers();                                            \
  if (!servers)                                                           \
  GTEST_SKIP() << "needs the servers of tests/net/tls_servers.js, which " \
                  "the net_tls test starts"

TEST(WinHttpTls, OwnAnchorsAcceptTheirServer) {
  NEED_TLS_SERVERS(servers);
  // Wine's WinHTTP speaks TLS 1.2 at most, so this server offers 1.2 and
  // the floor is 1.2 here; the TLS 1.3 case follows below.
  HttpClientOptions options;
  options.roots = anchors("ca.pem");
  options.minTls = TlsVersion::tls12;
  auto client = newHttpClient(options);
  auto r = client->send(Context(), {"POST",
                                    "https://localhost:" + servers->tls12 + "/accepted",
                                    {{"Content-Type", "application/json"}},
                                    R"({"n":1})"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)->status(), 200);
  EXPECT_EQ(readBody(**r), R"({"method":"POST","target":"/accepted","body":"{\"n\":1}"})"
                           "\n");

  WebSocketDialOptions dial;
  dial.roots = options.roots;
  dial.minTls = TlsVersion::tls12;
  auto ws = dialWebSocket(Context(), "wss://localhost:" + servers->tls12 + "/agent", dial);
  ASSERT_TRUE(ws) << ws.error().message();
  ASSERT_FALSE((*ws)->writeText(Context(), "over TLS"));
  auto echo = (*ws)->read(Context());
  ASSERT_TRUE(echo) << echo.error().message();
  EXPECT_EQ(echo->data, "over TLS");
}

TEST(WinHttpTls, ThirteenMeetsItsFloor) {
  NEED_TLS_SERVERS(servers);
  // Wine's WinHTTP cannot negotiate TLS 1.3 at all (and ignores the
  // protocol option), so only Windows can show this.
  if (testing::runningUnderWine()) GTEST_SKIP() << "Wine's WinHTTP speaks TLS 1.2 at most";
  WebSocketDialOptions dial;
  dial.roots = anchors("ca.pem");
  auto ws = dialWebSocket(Context(), "wss://localhost:" + servers->tls13 + "/agent", dial);
  ASSERT_TRUE(ws) << ws.error().message();
}

TEST(WinHttpTls, RefusesServersItCannotTrustBeforeTheBodyLeaves) {
  NEED_TLS_SERVERS(servers);
  struct Case {
    const char* name;
    std::string port;
    std::shared_ptr<const RootStore> roots;
    TlsVersion minTls;
    const char* why;  // part of the error, when it is ours rather than the system's
  };
  const std::vector<Case> cases = {
      {"anchors that did not issue the certificate", servers->tls12, anchors("other.pem"),
       TlsVersion::tls12, "not signed by a trusted authority"},
      {"the system's store, which lacks the test CA", servers->tls12, nullptr, TlsVersion::tls12,
       ""},
      {"a certificate for another name", servers->otherName, anchors("ca.pem"), TlsVersion::tls12,
       ""},
      {"TLS 1.2 under a TLS 1.3 floor", servers->tls12, anchors("ca.pem"), TlsVersion::tls13,
       "TLS 1.3"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    HttpClientOptions options;
    options.roots = c.roots;
    options.minTls = c.minTls;
    std::string url = "https://localhost:" + c.port + "/refused";
    auto r =
        newHttpClient(options)->send(Context(), {"POST", url, {}, "secret-" + std::to_string(i)});
    ASSERT_FALSE(r) << "status " << (*r)->status();
    EXPECT_EQ(r.error().message().rfind("POST \"" + url + "\": ", 0), 0u) << r.error().message();
    EXPECT_NE(r.error().message().find(c.why), std::string::npos) << r.error().message();

    WebSocketDialOptions dial;
    dial.roots = c.roots;
    dial.minTls = c.minTls;
    auto ws = dialWebSocket(Context(), "wss://localhost:" + c.port + "/agent", dial);
    ASSERT_FALSE(ws);
    EXPECT_NE(ws.error().message().find(c.why), std::string::npos) << ws.error().message();
  }
  auto seen = newHttpClient()->send(
      Context(), {"GET", "http://127.0.0.1:" + servers->control + "/bodies", {}, ""});
  ASSERT_TRUE(seen) << seen.error().message();
  std::string bodies = readBody(**seen);
  EXPECT_EQ(bodies.find("secret-"), std::string::npos) << "a refused server got a body: " << bodies;
}

}  // namespace
}  // namespace tw::net
