#include "net/winhttp_windows.hpp"

#include <gtest/gtest.h>

#include "net/http.hpp"
#include "support/env_guard.hpp"

namespace tw::net {
namespace {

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

}  // namespace
}  // namespace tw::net
