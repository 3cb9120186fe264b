#include "net/internal/proxy.hpp"

#include <cctype>
#include <cstdint>
#include <string>

#include "base/env.hpp"
#include "base/text.hpp"
#include "net/url.hpp"

namespace tw::net {

namespace {

// A dotted-quad IPv4 address as inet_pton reads one: four numbers of up to
// three digits, none above 255, no leading zeros.
std::optional<std::uint32_t> parseIPv4(std::string_view text) {
  std::uint32_t address = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    std::size_t digits = 0;
    unsigned value = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
      value = value * 10 + static_cast<unsigned>(text[digits] - '0');
      if (++digits > 3) return std::nullopt;
    }
    if (digits == 0 || value > 255 || (digits > 1 && text.front() == '0')) return std::nullopt;
    address = address << 8 | value;
    text.remove_prefix(digits);
  }
  if (!text.empty()) return std::nullopt;
  return address;
}

// An entry "a.b.c.d" or "a.b.c.d/bits" against an IPv4 host.
bool matchesIPv4(std::uint32_t host, std::string_view entry) {
  int bits = 32;
  if (auto slash = entry.find('/'); slash != std::string_view::npos) {
    std::string_view prefix = entry.substr(slash + 1);
    if (prefix.empty() || prefix.size() > 2) return false;
    bits = 0;
    for (char c : prefix) {
      if (c < '0' || c > '9') return false;
      bits = bits * 10 + (c - '0');
    }
    if (bits > 32) return false;
    entry = entry.substr(0, slash);
  }
  auto network = parseIPv4(entry);
  if (!network) return false;
  std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return ((host ^ *network) & mask) == 0;
}

// A name entry against a host name: the host itself or a name under it.
bool matchesName(std::string_view host, std::string_view entry) {
  if (entry.starts_with('[') && entry.ends_with(']')) entry = entry.substr(1, entry.size() - 2);
  if (entry.ends_with('.')) entry.remove_suffix(1);
  if (entry.starts_with("*.")) {
    entry.remove_prefix(2);
  } else if (entry.starts_with('.')) {
    entry.remove_prefix(1);
  }
  if (entry.empty() || entry.size() > host.size()) return false;
  std::size_t tail = host.size() - entry.size();
  return equalFoldAscii(host.substr(tail), entry) && (tail == 0 || host[tail - 1] == '.');
}

// Whether the no_proxy list names host.
bool noProxyMatches(std::string_view list, std::string_view host) {
  auto ipv4 = parseIPv4(host);
  if (!ipv4 && host.ends_with('.')) host.remove_suffix(1);
  if (host.empty()) return false;
  while (!list.empty()) {
    std::size_t end = list.find_first_of(", \t");
    std::string_view entry = list.substr(0, end);
    list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (ipv4 ? matchesIPv4(*ipv4, entry) : matchesName(host, entry)) return true;
  }
  return false;
}

std::optional<ProxyChoice> firstSet(std::string_view lowerName,
                                    const std::optional<std::string>& lower,
                                    std::string_view upperName,
                                    const std::optional<std::string>& upper) {
  if (lower) return ProxyChoice{lowerName, *lower};
  if (upper) return ProxyChoice{upperName, *upper};
  return std::nullopt;
}

}  // namespace

ProxyVariables proxyVariablesFromEnvironment() {
  return {getEnv("http_proxy"), getEnv("HTTP_PROXY"), getEnv("https_proxy"), getEnv("HTTPS_PROXY"),
          getEnv("all_proxy"),  getEnv("ALL_PROXY"),  getEnv("no_proxy"),    getEnv("NO_PROXY")};
}

std::optional<ProxyChoice> proxyFor(const ProxyVariables& vars, std::string_view scheme,
                                    std::string_view host) {
  const auto& list = vars.noLower ? vars.noLower : vars.noUpper;
  if (list && noProxyMatches(*list, host)) return std::nullopt;
  std::optional<ProxyChoice> own;
  if (equalFoldAscii(scheme, "http")) {
    own = firstSet("http_proxy", vars.httpLower, "HTTP_PROXY", vars.httpUpper);
  } else if (equalFoldAscii(scheme, "https")) {
    own = firstSet("https_proxy", vars.httpsLower, "HTTPS_PROXY", vars.httpsUpper);
  }
  if (own) return own;
  return firstSet("all_proxy", vars.allLower, "ALL_PROXY", vars.allUpper);
}

namespace {

std::optional<std::string> percentDecoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      return std::nullopt;
    }
    out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

}  // namespace

Result<ProxyEndpoint> proxyEndpoint(const ProxyChoice& choice, std::uint16_t defaultPort) {
  const std::string variable(choice.variable);
  std::string_view value = trimSpace(choice.address);
  std::string scheme = "http";
  if (auto sep = value.find("://"); sep != std::string_view::npos) {
    scheme = toLowerAscii(value.substr(0, sep));
    value.remove_prefix(sep + 3);
  }
  if (scheme != "http") {
    return Unexpected(Error(variable + ": unsupported proxy scheme " + quote(scheme) +
                            " (only http proxies are supported)"));
  }
  value = value.substr(0, value.find_first_of("/?#"));
  ProxyEndpoint out;
  if (auto at = value.rfind('@'); at != std::string_view::npos) {
    // Split before decoding: an escaped colon belongs to the name.
    std::string_view info = value.substr(0, at);
    auto colon = info.find(':');
    auto user = percentDecoded(info.substr(0, colon));
    auto password = percentDecoded(colon == std::string_view::npos ? "" : info.substr(colon + 1));
    if (!user || !password) {
      return Unexpected(Error(variable + ": invalid percent escape in the proxy's credentials"));
    }
    out.credentials = *user + ":" + *password;
    value.remove_prefix(at + 1);
  }
  // The host and port are read as a URL's, so they are checked alike.
  bool hasPort = value.starts_with('[') ? value.find("]:") != std::string_view::npos
                                        : value.find(':') != std::string_view::npos;
  std::string address(value);
  if (!hasPort) address.append(":").append(std::to_string(defaultPort));
  auto url = parseUrl("http://" + address + "/");
  if (!url) return Unexpected(wrap(variable, url.error()));
  out.host = url->host;
  out.port = url->port;
  return out;
}

}  // namespace tw::net
