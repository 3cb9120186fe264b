#pragma once

// Which proxy a request goes through, from the variables every tool reads:
// http_proxy, https_proxy, all_proxy and no_proxy, each also in upper case.
// Both HTTP clients decide by these rules, so a machine behind a proxy is
// reached the same way from the Linux agent and from the Windows one.
//
// The rules are libcurl's (libcurl-env(3), CURLOPT_NOPROXY(3)):
// - A request takes its scheme's proxy (http_proxy for http, https_proxy
//   for https), else all_proxy; the lower-case spelling wins over the upper
//   case one. libcurl skips an upper-case HTTP_PROXY, which a CGI program
//   inherits from a request's Proxy header; the agent is no CGI program, and
//   Windows has one spelling for both, so HTTP_PROXY counts here.
// - no_proxy (else NO_PROXY) lists hosts reached directly, separated by
//   commas or blanks. An entry names the host itself and every name under
//   it ("example.com" covers "www.example.com", not "notexample.com"), in
//   any letter case; a leading dot on the entry and a trailing dot on
//   either side are ignored. An IPv4 host matches an equal address or a
//   CIDR range ("10.0.0.0/8"), never the tail of one; an IPv6 host compares
//   as text ("::1" does not match "0::1"). The URL's port plays no part,
//   and an entry with a port matches nothing. "*" matches every host.
// To these the Windows client adds what it has always accepted: "*" among
// other entries, "*.example.com" for ".example.com", and an IPv6 address
// in brackets as URLs write it ("[::1]").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tw::net {

// The proxy variables, each spelling apart; nullopt for one that is unset
// or empty (an empty variable leaves the other spelling in force).
struct ProxyVariables {
  std::optional<std::string> httpLower, httpUpper;    // http_proxy, HTTP_PROXY
  std::optional<std::string> httpsLower, httpsUpper;  // https_proxy, HTTPS_PROXY
  std::optional<std::string> allLower, allUpper;      // all_proxy, ALL_PROXY
  std::optional<std::string> noLower, noUpper;        // no_proxy, NO_PROXY
};

// The variables of this process's environment.
ProxyVariables proxyVariablesFromEnvironment();

// A proxy chosen for a request: the variable that named it and its value as
// written there ("host:port", "http://host:port", "socks5://host", ...).
struct ProxyChoice {
  std::string_view variable;
  std::string address;
};

// The proxy for a request to scheme://host (host without brackets), or
// nullopt for a direct connection.
std::optional<ProxyChoice> proxyFor(const ProxyVariables& vars, std::string_view scheme,
                                    std::string_view host);

// Where a chosen proxy listens and who the agent is to it.
struct ProxyEndpoint {
  std::string host;  // without brackets for an IPv6 address
  std::uint16_t port = 0;
  std::string credentials;  // "user:password", percent escapes decoded; empty for none
};

// The proxy a choice names, for a client that speaks to HTTP proxies:
// "host", "host:port" or "http://[user:password@]host[:port]", with
// defaultPort where the port is left out: 1080 on Linux, as libcurl read
// these variables (the Linux agent was built on it, and its users' settings
// rely on that), 80 on Windows, as its agent always read them. Another
// scheme (socks5://, https://) is refused, naming the variable.
inline constexpr std::uint16_t kCurlProxyPort = 1080;
Result<ProxyEndpoint> proxyEndpoint(const ProxyChoice& choice, std::uint16_t defaultPort);

}  // namespace tw::net
