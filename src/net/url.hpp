#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tw::net {

// The parts of an http, https, ws or wss URL that a client needs.
struct Url {
  std::string scheme;  // lower case
  std::string host;    // without brackets for an IPv6 literal
  std::uint16_t port = 0;  // the scheme's default when the URL gives none
  std::string target;  // path and query, at least "/"
  bool secure() const { return scheme == "https" || scheme == "wss"; }
  // host, or [host] for an IPv6 literal, then ":port" unless it is the default
  std::string hostHeader() const;
  // The URL again: scheme://hostHeader() then target.
  std::string text() const { return scheme + "://" + hostHeader() + target; }
};

// Parses an absolute URL of one of the four schemes. User information and
// fragments are refused; what cannot be parsed gives an error naming the URL.
Result<Url> parseUrl(std::string_view text);

// "host:port", an IPv6 address in brackets: how CONNECT and a proxy setting
// name a server.
std::string hostAndPort(std::string_view host, std::uint16_t port);

// The URL that a reference (a redirect's Location) names when read
// against base, as a browser reads it (RFC 3986 section 5.2): a URL of its
// own, "//host/path" in base's scheme, "/path" on base's host, or a path
// relative to base's; dot segments are resolved and a fragment is dropped.
Result<Url> resolveReference(const Url& base, std::string_view ref);

}  // namespace tw::net
