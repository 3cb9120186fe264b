#include <gtest/gtest.h>

#include "net/http.hpp"
#include "net/internal/winhttp_session_windows.hpp"
#include "support/env_guard.hpp"
#include "support/http_server.hpp"

namespace tw::net {
namespace {

// The proxy the rules chose, as WinHTTP's session takes it: plain HTTP
// alone, written "host:port".
TEST(WinHttpProxy, SessionsNameTheProxyAsHostAndPort) {
  struct Case {
    ProxyChoice proxy;
    const char* name;   // "" when refused
    const char* error;  // part of the refusal
  };
  const std::vector<Case> cases = {
      {{"HTTP_PROXY", "proxy.example:3128"}, "proxy.example:3128", ""},
      {{"https_proxy", "http://secure-proxy.example"}, "secure-proxy.example:80", ""},
      {{"HTTP_PROXY", "http://[fd00::1]:3128/"}, "[fd00::1]:3128", ""},
      {{"HTTPS_PROXY", "https://proxy.example"}, "", "HTTPS_PROXY: unsupported proxy scheme"},
      {{"ALL_PROXY", "socks5://proxy.example:1080"}, "", "ALL_PROXY: unsupported proxy scheme"},
      {{"HTTP_PROXY", "http://proxy example"}, "", "HTTP_PROXY: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy.address);
    auto named = winhttp::sessionProxy(c.proxy);
    if (*c.error) {
      ASSERT_FALSE(named) << *named;
      EXPECT_EQ(named.error().message().rfind(c.error, 0), 0u) << named.error().message();
    } else {
      ASSERT_TRUE(named) << named.error().message();
      EXPECT_EQ(*named, c.name);
    }
  }
}

// A proxy WinHTTP cannot speak to fails the requests that would take it,
// naming its variable, and no others.
TEST(WinHttpProxy, AnUnusableProxyFailsOnlyItsOwnRequests) {
  tw::testing::HttpTestServer origin(
      [](tw::testing::HttpExchange& ex) { ex.respond(200, "direct"); });
  tw::testing::EnvGuard env{{"HTTPS_PROXY", "https://proxy.invalid"},
                            {"HTTP_PROXY", std::nullopt},
                            {"ALL_PROXY", std::nullopt},
                            {"NO_PROXY", std::nullopt}};
  auto client = newHttpClient({.proxyFromEnvironment = true});
  auto secure = client->send(Context(), {"GET", "https://release.invalid/x", {}, ""});
  ASSERT_FALSE(secure);
  EXPECT_NE(secure.error().message().find("unsupported proxy scheme \"https\""), std::string::npos)
      << secure.error().message();
  auto plain = client->send(Context(), {"GET", origin.url("/x"), {}, ""});
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ((*plain)->status(), 200);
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

}  // namespace
}  // namespace tw::net
