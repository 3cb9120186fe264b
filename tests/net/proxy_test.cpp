#include "net/internal/proxy.hpp"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "net/url.hpp"

namespace tw::net {
namespace {

// Each URL's way out under a set of proxy variables: "VARIABLE=address" for
// the proxy chosen, "" for a direct connection.
TEST(ProxyRules, ChooseByTheStandardVariables) {
  struct Case {
    const char* name;
    ProxyVariables vars;
    std::vector<std::pair<std::string, std::string>> routes;
  };
  const std::vector<Case> cases = {
      {"nothing set", {}, {{"http://example.com/", ""}, {"https://example.com/", ""}}},
      {"each scheme its own proxy",
       {.httpUpper = "proxy.example:3128", .httpsUpper = "http://secure-proxy.example"},
       {{"http://example.com/", "HTTP_PROXY=proxy.example:3128"},
        {"https://example.com:8443/x", "HTTPS_PROXY=http://secure-proxy.example"},
        {"http://127.0.0.1:8080/x", "HTTP_PROXY=proxy.example:3128"}}},
      {"only http: https goes direct",
       {.httpUpper = "http://[fd00::1]:3128"},
       {{"http://a.example/", "HTTP_PROXY=http://[fd00::1]:3128"}, {"https://a.example/", ""}}},
      {"the lower-case spelling wins",
       {.httpLower = "lower:1",
        .httpUpper = "upper:1",
        .httpsLower = "lower:2",
        .httpsUpper = "upper:2",
        .noLower = "other.example",
        .noUpper = "a.example"},
       {{"http://a.example/", "http_proxy=lower:1"},
        {"https://a.example/", "https_proxy=lower:2"},
        {"http://other.example/", ""}}},
      {"all_proxy for a scheme without a proxy of its own",
       {.httpsUpper = "tls:1", .allLower = "all:1", .allUpper = "ALL:1"},
       {{"http://a.example/", "all_proxy=all:1"}, {"https://a.example/", "HTTPS_PROXY=tls:1"}}},
      {"ALL_PROXY alone, and NO_PROXY before it",
       {.allUpper = "socks5://all:1", .noUpper = "b.example"},
       {{"https://a.example/", "ALL_PROXY=socks5://all:1"}, {"https://b.example/", ""}}},
      {"domains with their subdomains, addresses, any letter case, stray commas",
       {.httpUpper = "proxy:1", .noUpper = " .Corp.example, 10.1.2.3,*.svc,[::1],,"},
       {{"http://corp.example/", ""},
        {"http://build.CORP.example:8080/", ""},
        {"http://notcorp.example/", "HTTP_PROXY=proxy:1"},
        {"http://corp.example.org/", "HTTP_PROXY=proxy:1"},
        {"http://10.1.2.3/", ""},
        {"http://10.1.2.30/", "HTTP_PROXY=proxy:1"},
        {"http://db.svc/", ""},
        {"http://svc/", ""},
        {"http://[::1]:9/", ""},
        {"http://[::2]:9/", "HTTP_PROXY=proxy:1"}}},
      {"blanks separate too; a trailing dot on either side is ignored",
       {.httpUpper = "proxy:1", .noUpper = "a.example\tb.example.  c.example"},
       {{"http://a.example/", ""},
        {"http://www.b.example/", ""},
        {"http://c.example./", ""},
        {"http://d.example/", "HTTP_PROXY=proxy:1"}}},
      {"addresses match whole or by CIDR range, never by their tail",
       {.httpUpper = "proxy:1", .noUpper = "10.0.0.0/8,192.168.1.0/24,2.3,172.16.0.1/33,011.9.9.9"},
       {{"http://10.200.1.1/", ""},
        {"http://11.0.0.1/", "HTTP_PROXY=proxy:1"},
        {"http://192.168.1.77/", ""},
        {"http://192.168.2.1/", "HTTP_PROXY=proxy:1"},
        {"http://11.1.2.3/", "HTTP_PROXY=proxy:1"},
        {"http://10.1.2.3.example/", "HTTP_PROXY=proxy:1"},
        {"http://172.16.0.1/", "HTTP_PROXY=proxy:1"},
        {"http://11.9.9.9/", "HTTP_PROXY=proxy:1"}}},
      {"the URL's port plays no part; an entry with a port matches nothing",
       {.httpUpper = "proxy:1", .noUpper = "a.example,b.example:8080"},
       {{"http://a.example:8080/", ""}, {"http://b.example:8080/", "HTTP_PROXY=proxy:1"}}},
      {"* alone or among other entries: everything direct",
       {.httpUpper = "proxy:1", .httpsUpper = "proxy:2", .noUpper = "example.invalid, *"},
       {{"http://example.com/", ""}, {"https://10.0.0.1/", ""}}},
      {"entries that come to nothing match nothing",
       {.httpUpper = "proxy:1", .noUpper = ". , *. []"},
       {{"http://example.com/", "HTTP_PROXY=proxy:1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [url, route] : c.routes) {
      auto parsed = parseUrl(url);
      ASSERT_TRUE(parsed) << url;
      auto choice = proxyFor(c.vars, parsed->scheme, parsed->host);
      EXPECT_EQ(choice ? std::string(choice->variable) + "=" + choice->address : "", route) << url;
    }
  }
}

// What a proxy variable's value says about where the proxy listens and who
// the agent is to it.
TEST(ProxyRules, ReadsTheProxyAddress) {
  struct Case {
    const char* address;
    const char* host;
    std::uint16_t port;
    const char* credentials;
  };
  const std::vector<Case> cases = {
      {"proxy.example:3128", "proxy.example", 3128, ""},
      {"proxy.example", "proxy.example", 1080, ""},
      {"http://proxy.example", "proxy.example", 1080, ""},
      {"HTTP://proxy.example:8080/", "proxy.example", 8080, ""},
      {"http://[fd00::1]:3128", "fd00::1", 3128, ""},
      {"[fd00::1]", "fd00::1", 1080, ""},
      {"http://alice:s3cret@proxy.example:3128", "proxy.example", 3128, "alice:s3cret"},
      {"alice@proxy.example:3128", "proxy.example", 3128, "alice:"},
      // Escapes decoded after the split: the name keeps its colon.
      {"http://dom%5Cal%3Aice:p%40ss@proxy.example:3128", "proxy.example", 3128,
       "dom\\al:ice:p@ss"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto got = proxyEndpoint({"HTTPS_PROXY", c.address}, kCurlProxyPort);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->port, c.port);
    EXPECT_EQ(got->credentials, c.credentials);
  }
  const std::vector<std::pair<const char*, const char*>> refused = {
      {"socks5://proxy.example:1080", "unsupported proxy scheme \"socks5\""},
      {"https://proxy.example:443", "unsupported proxy scheme \"https\""},
      {"http://proxy.example:99999", "invalid port"},
      {"http://a%zz@proxy.example:3128", "invalid percent escape"},
      {"http://:3128", "missing host"},
  };
  for (const auto& [address, why] : refused) {
    SCOPED_TRACE(address);
    auto got = proxyEndpoint({"ALL_PROXY", address}, kCurlProxyPort);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message().rfind("ALL_PROXY: ", 0), 0u) << got.error().message();
    EXPECT_NE(got.error().message().find(why), std::string::npos) << got.error().message();
  }
}

}  // namespace
}  // namespace tw::net
