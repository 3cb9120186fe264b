#include "net/internal/redirect.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/env.hpp"
#include "net/internal/http_beast.hpp"
#include "support/http_server.hpp"
#include "support/tls_ws_server.hpp"

namespace tw::net {
namespace {

Url url(const std::string& text) {
  auto parsed = parseUrl(text);
  EXPECT_TRUE(parsed) << parsed.error().message();
  return parsed.value_or(Url{});
}

const std::string kDowngrade = "it leaves https for plain http";
const std::string kBodyAway = "it would carry the request's body to another origin";

// Which redirects may be followed: never from https to http, and a body
// only to the origin it was meant for.
TEST(Redirect, RefusesDowngradesAndBodiesToAnotherOrigin) {
  struct Case {
    const char* from;
    const char* to;
    int status;
    bool carriesBody;
    std::string why;  // empty: followed
  };
  const std::vector<Case> cases = {
      {"https://a.example/x", "http://a.example/x", 302, false, kDowngrade},
      {"https://a.example/x", "http://b.example/x", 301, false, kDowngrade},
      {"https://a.example/token", "http://b.example:8080/token", 307, true, kDowngrade},
      {"https://a.example/x", "https://b.example/x", 307, true, kBodyAway},
      {"https://a.example/x", "https://a.example:8443/x", 308, true, kBodyAway},
      {"http://a.example/x", "http://b.example/x", 307, true, kBodyAway},
      {"http://a.example/x", "https://a.example/x", 307, true, kBodyAway},
      {"https://a.example/x", "https://a.example/y", 307, true, ""},
      {"https://A.Example/x", "https://a.example:443/y", 308, true, ""},
      {"https://a.example/x", "https://b.example/x", 307, false, ""},
      {"https://a.example/x", "https://b.example/x", 303, false, ""},
      {"http://a.example/x", "https://b.example/x", 302, false, ""},
      {"http://a.example/x", "http://b.example/x", 301, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to + " (" + std::to_string(c.status) + ")");
    Error err = refusedRedirect(url(c.from), url(c.to), c.status, c.carriesBody);
    if (c.why.empty()) {
      EXPECT_FALSE(err) << err.message();
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "refused redirect (" + std::to_string(c.status) + ") from " +
                                 url(c.from).text() + " to " + url(c.to).text() + ": " + c.why);
  }
}

// Whether the followed request carries a body decides: a POST that a 301,
// 302 or 303 turns into a GET leaves its body behind and may go anywhere
// (over https); a 307 or 308, or a PUT on a 302, keeps it, and stays home.
// A refused redirect leaves the request as it was.
TEST(Redirect, TheFollowedRequestDecidesWhetherABodyLeaves) {
  struct Case {
    std::string method;
    int status;
    std::string body;
    std::string wantMethod;  // empty: refused
  };
  const std::vector<Case> cases = {
      {"POST", 301, "secret", "GET"}, {"POST", 302, "secret", "GET"},
      {"POST", 303, "secret", "GET"}, {"PUT", 303, "secret", "GET"},
      {"POST", 307, "", "POST"},      {"POST", 307, "secret", ""},
      {"PUT", 308, "secret", ""},     {"PUT", 302, "secret", ""},
  };
  const Url from = url("https://accounts.example/token");
  const Url to = url("https://elsewhere.example/token");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + std::to_string(c.status) + " body \"" + c.body + "\"");
    HttpRequest req{c.method,
                    from.text(),
                    {{"Content-Type", "application/json"}, {"Authorization", "Bearer t"}},
                    c.body};
    const HttpRequest before = req;
    Error err = followRedirect(req, from, to, c.status);
    if (c.wantMethod.empty()) {
      ASSERT_TRUE(err);
      EXPECT_NE(err.message().find(kBodyAway), std::string::npos) << err.message();
      EXPECT_EQ(req.method, before.method);
      EXPECT_EQ(req.url, before.url);
      EXPECT_EQ(req.body, before.body);
      EXPECT_EQ(req.headers.size(), before.headers.size());
      continue;
    }
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(req.method, c.wantMethod);
    EXPECT_EQ(req.url, to.text());
    EXPECT_EQ(req.body, c.wantMethod == "GET" ? "" : c.body);
    // Nothing that identifies the caller goes to another origin.
    for (const auto& h : req.headers) EXPECT_NE(h.name, "Authorization");
  }
}

// The loopback TLS server of tests/support, with a certificate for
// "localhost" from the test CA, which the clients below trust.
std::unique_ptr<tw::testing::WsTestServer> httpsServer(tw::testing::WsServerOptions options = {}) {
  const std::string data = envOr("TW_TEST_DATA", "tests/data") + "/tls/";
  return tw::testing::startTlsWsServer({data + "localhost.pem", data + "localhost.key"},
                                       std::move(options));
}

// Both clients that follow redirects (the system's: WinHTTP on Windows),
// trusting the test CA.
std::vector<std::pair<const char*, std::unique_ptr<HttpClient>>> trustingClients() {
  const std::string data = envOr("TW_TEST_DATA", "tests/data") + "/tls/";
  std::ifstream in(data + "ca.pem", std::ios::binary);
  std::stringstream pem;
  pem << in.rdbuf();
  auto roots = rootStoreFromPem(pem.str());
  EXPECT_TRUE(roots) << roots.error().message();
  HttpClientOptions options;
  options.roots = roots ? *roots : nullptr;
  options.timeout = std::chrono::seconds(20);
  std::vector<std::pair<const char*, std::unique_ptr<HttpClient>>> clients;
  clients.emplace_back("system client", newHttpClient(options));
  clients.emplace_back("Beast client", newBeastHttpClient(options));
  return clients;
}

// An https server that redirects to plain http is refused, whether the
// request has a body or not, and the plain listener sees no connection:
// the request would have crossed the network in the clear.
TEST(RedirectOverHttps, NeverLeavesHttpsForPlainHttp) {
  tw::testing::HttpTestServer plain(
      [](tw::testing::HttpExchange& ex) { ex.respond(200, "in the clear"); });
  struct Case {
    int status;
    std::string method;
    std::string body;
  };
  const std::vector<Case> cases = {
      {302, "GET", ""}, {307, "POST", "refresh token"}, {301, "POST", "refresh token"}};
  for (auto& [clientName, client] : trustingClients()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(clientName) + ": " + c.method + " " + std::to_string(c.status));
      tw::testing::WsServerOptions options;
      options.plainAnswer = {c.status, {{"Location", plain.url("/token")}}};
      auto server = httpsServer(options);
      const std::string from = "https://localhost:" + std::to_string(server->port()) + "/token";
      auto resp = client->send(Context(), {c.method, from, {}, c.body});
      ASSERT_FALSE(resp) << "answered " << (*resp)->status();
      EXPECT_EQ(resp.error().message(), c.method + " \"" + from + "\": refused redirect (" +
                                            std::to_string(c.status) + ") from " + from + " to " +
                                            plain.url("/token") + ": " + kDowngrade);
      auto seen = server->plainRequests();
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].body, c.body);
    }
  }
  EXPECT_EQ(plain.connections(), 0u);
}

// From plain http to https is followed, and the https server is checked
// like a first one: it gets the request once its certificate passed.
TEST(RedirectOverHttps, FromHttpToHttpsIsFollowed) {
  auto server = httpsServer();
  const std::string to = "https://localhost:" + std::to_string(server->port()) + "/landed";
  tw::testing::HttpTestServer plain([&](tw::testing::HttpExchange& ex) {
    ex.respond(301, "", {{"Location", to}});
  });
  for (auto& [clientName, client] : trustingClients()) {
    SCOPED_TRACE(clientName);
    std::size_t before = server->plainRequests().size();
    auto resp = client->send(Context(), {"GET", plain.url("/start"), {}, ""});
    ASSERT_TRUE(resp) << resp.error().message();
    // The loopback TLS server answers a request that is no upgrade with 400.
    EXPECT_EQ((*resp)->status(), 400);
    auto seen = server->plainRequests();
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().method, "GET");
    EXPECT_EQ(seen.back().target, "/landed");
  }
}

}  // namespace
}  // namespace tw::net
