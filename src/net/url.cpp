/*
 * Splits absolute URL text into scheme, host, port and request target, writes those parts back as
 * host text, and works out where a reference leads from a base URL. parseUrl checks the text
 * before it cuts it up. resolveReference sends a reference with a scheme of its own through
 * parseUrl, gives one starting with "//" the base's scheme and runs again, and otherwise copies
 * the base and replaces only its target. Dot segments are resolved only on that second route, so
 * parseUrl alone leaves a path as written. The functions share no state.
 */
#include "net/url.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <string>

#include "base/text.hpp"

namespace tw::net {

namespace {
// The comparison is case-sensitive and anything unknown gets 80, so the scheme must already be
// lower case and checked, as parseUrl leaves it.
std::uint16_t defaultPort(std::string_view scheme) {
  return (scheme == "https" || scheme == "wss") ? 443 : 80;
}

Error badUrl(std::string_view text, std::string_view why) {
  return Error("parse " + quote(text) + ": " + std::string(why));
}

// What a host may hold: a name or IPv4 address (letters, digits, "-._~",
// percent escapes and the sub-delimiters), or in brackets an IPv6 address.
// Anything else, a colon or a bracket above all, would be read differently
// by whoever gets the URL next.
bool validName(std::string_view host) {
  // An empty host passes here, so parseUrl tests for that itself.
  return std::all_of(host.begin(), host.end(), [](unsigned char c) {
    return std::isalnum(c) || std::string_view("-._~%!$&'()*+,;=").find(static_cast<char>(c)) !=
                                  std::string_view::npos;
  });
}

bool validIPv6(std::string_view host) {
  auto zone = host.find('%');
  std::string_view addr = host.substr(0, zone);
  // A colon is required because bracketed() goes by it alone to put the brackets back; validName
  // refuses colons, so the two kinds of host cannot be confused.
  if (addr.find(':') == std::string_view::npos) return false;
  if (!std::all_of(addr.begin(), addr.end(),
                   [](unsigned char c) { return std::isxdigit(c) || c == ':' || c == '.'; })) {
    return false;
  }
  // The zone keeps its percent sign, which validName accepts: "fe80::1%eth0" is checked as
  // "fe80::1" and "%eth0".
  return zone == std::string_view::npos || validName(host.substr(zone));
}
// Appended piece by piece: GCC 12 warns falsely (-Wrestrict) about
// "literal" + string at -O3.
std::string bracketed(std::string_view host) {
  std::string h;
  if (host.find(':') != std::string_view::npos) {
    h.append("[").append(host).append("]");
  } else {
    h = host;
  }
  return h;
}
}  // namespace

std::string Url::hostHeader() const {
  std::string h = bracketed(host);
  if (port != defaultPort(scheme)) h.append(":").append(std::to_string(port));
  return h;
}

std::string hostAndPort(std::string_view host, std::uint16_t port) {
  return bracketed(host).append(":").append(std::to_string(port));
}

Result<Url> parseUrl(std::string_view text) {
  Url u;
  auto colon = text.find("://");
  if (colon == std::string_view::npos) return Unexpected(badUrl(text, "missing scheme"));
  u.scheme = toLowerAscii(text.substr(0, colon));
  if (u.scheme != "http" && u.scheme != "https" && u.scheme != "ws" && u.scheme != "wss") {
    return Unexpected(badUrl(text, "unsupported scheme " + quote(u.scheme)));
  }
  std::string_view rest = text.substr(colon + 3);
  // Runs before the split so that it covers host and target alike: a space or line break kept in
  // the target would break up the request line. The cast keeps bytes from 0x80 up from counting as
  // negative where char is signed.
  for (char c : rest) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) {
      return Unexpected(badUrl(text, "invalid character in URL"));
    }
  }
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    return Unexpected(badUrl(text, "fragments are not supported"));
  }
  std::size_t authEnd = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, authEnd);
  u.target = authEnd == std::string_view::npos ? "/" : std::string(rest.substr(authEnd));
  if (!u.target.empty() && u.target[0] == '?') u.target.insert(u.target.begin(), '/');
  if (authority.find('@') != std::string_view::npos) {
    return Unexpected(badUrl(text, "user information is not supported"));
  }
  std::string_view portText;
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return Unexpected(badUrl(text, "missing ']' in host"));
    // For "[::1]:8080" close is 4, so the host is the 3 characters "::1" and ":8080" is left for
    // the port.
    u.host = std::string(authority.substr(1, close - 1));
    if (!validIPv6(u.host)) return Unexpected(badUrl(text, "invalid IPv6 host"));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return Unexpected(badUrl(text, "invalid port"));
      portText = after.substr(1);
    }
  } else {
    // The last colon splits off the port, so an IPv6 address without brackets keeps a colon in its
    // host and validName refuses it.
    auto c = authority.rfind(':');
    if (c != std::string_view::npos) {
      u.host = std::string(authority.substr(0, c));
      portText = authority.substr(c + 1);
    } else {
      u.host = std::string(authority);
    }
  }
  // Must come before the look at authority[0], which needs a non-empty authority.
  if (u.host.empty()) return Unexpected(badUrl(text, "missing host"));
  if (authority[0] != '[' && !validName(u.host)) {
    return Unexpected(badUrl(text, "invalid character in host"));
  }
  u.port = defaultPort(u.scheme);
  // "host:" with nothing after the colon keeps the default port.
  if (!portText.empty()) {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), v);
    // The whole text must be digits, so "80x" fails; the range is tested before the cast, which
    // would turn 65536 into 0.
    if (ec != std::errc() || p != portText.data() + portText.size() || v == 0 || v > 65535) {
      return Unexpected(badUrl(text, "invalid port " + quote(portText)));
    }
    u.port = static_cast<std::uint16_t>(v);
  }
  return u;
}

namespace {

// RFC 3986 section 5.2.4: "." and ".." segments of a path taken out, the
// way every browser and HTTP client does before following a redirect.
// (Boost.URL resolves references too, but Debian ships its compiled part
// for the host only, so both builds would compile it from source: a large
// unit in every build for these few lines.)
std::string removeDotSegments(std::string_view in) {
  // Moves one segment at a time from in to out. For "/a/b/../c", out grows to "/a/b", the ".."
  // cuts it to "/a", and "/c" follows, giving "/a/c".
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      auto last = out.rfind('/');
      // With nothing left to remove, ".." has no effect: "/../x" gives "/x".
      out.erase(last == std::string::npos ? 0 : last);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // The search skips a leading slash, which travels with its segment; finding that slash again
      // would take nothing and loop for ever.
      auto next = in.find('/', in.front() == '/' ? 1 : 0);
      out.append(in.substr(0, next));
      in = next == std::string_view::npos ? std::string_view() : in.substr(next);
    }
  }
  return out;
}

// A target's path and its dot segments resolved; the query as it is.
std::string normalTarget(std::string_view target) {
  // Split off first, so that dots and slashes in a query are not taken for path segments.
  auto query = target.find('?');
  std::string path = removeDotSegments(target.substr(0, query));
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  if (query != std::string_view::npos) path.append(target.substr(query));
  return path;
}

}  // namespace

Result<Url> resolveReference(const Url& base, std::string_view ref) {
  ref = ref.substr(0, ref.find('#'));
  ref = trimSpace(ref);
  auto schemeEnd = ref.find_first_of(":/?");
  bool hasScheme = schemeEnd != std::string_view::npos && schemeEnd > 0 && ref[schemeEnd] == ':' &&
                   std::isalpha(static_cast<unsigned char>(ref.front())) &&
                   std::all_of(ref.begin(), ref.begin() + static_cast<std::ptrdiff_t>(schemeEnd),
                               [](unsigned char c) {
                                 return std::isalnum(c) || c == '+' || c == '-' || c == '.';
                               });
  if (hasScheme) {
    // Its own URL: taken whole once it parses.
    auto own = parseUrl(ref);
    if (!own) return Unexpected(own.error());
    own->target = normalTarget(own->target);
    return own;
  }
  if (ref.starts_with("//")) {
    std::string text = base.scheme + ":" + std::string(ref);
    // The text now starts with a scheme, so this recurses only once.
    return resolveReference(base, text);
  }
  Url next = base;
  if (ref.empty()) return next;
  if (ref.front() == '/') {
    next.target = normalTarget(ref);
  } else if (ref.front() == '?') {
    // The base's path stays and its query goes: "/a/b?x=1" with "?y=2" gives "/a/b?y=2".
    next.target = base.target.substr(0, base.target.find('?')) + std::string(ref);
  } else {
    // The base's query is cut before the last slash is sought, since it may hold slashes too:
    // "/a/b?x=/y" with "c" gives "/a/c".
    std::string_view path = std::string_view(base.target).substr(0, base.target.find('?'));
    next.target = normalTarget(std::string(path.substr(0, path.rfind('/') + 1)) + std::string(ref));
  }
  // These references never went through parseUrl, so its character check is repeated on the joined
  // target.
  for (char c : next.target) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) {
      return Unexpected(badUrl(ref, "invalid character in URL"));
    }
  }
  return next;
}

}  // namespace tw::net
