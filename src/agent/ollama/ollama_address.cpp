/*
 * Turns a value of OLLAMA_HOST into a base URL, or an error that quotes the value. The text is
 * narrowed step by step: wrapping, scheme, trailing slash, then host and port. The order counts,
 * because the scheme picks the default port and split must see neither scheme nor slash. The URL
 * is rebuilt from the checked parts and never copied from the input.
 */
#include "agent/ollama/ollama_address.hpp"

#include <fmt/format.h>

#include <charconv>
#include <optional>

#include "base/text.hpp"
#include "net/ip.hpp"

namespace tw {

namespace {

constexpr std::string_view kDefaultPort = "11434";

// What Ollama drops around a value: blanks, then quotes, then blanks.
std::string_view unwrap(std::string_view v) {
  // Trimmed twice because blanks may stand outside the quotes and inside them. The quotes need not
  // match.
  v = trimSpace(v);
  while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
  return trimSpace(v);
}

struct HostPort {
  std::string_view host;
  std::optional<std::string_view> port;  // none: the default
};

// Splits the way Go's net.SplitHostPort does, with Ollama's fallback: what
// does not split is all host ("[::1]", "::1", "name").
HostPort split(std::string_view hostport) {
  if (hostport.starts_with('[')) {
    auto close = hostport.find(']');
    // "[::1]:8080" gives host "::1" and port "8080"; the brackets come off here and are put back
    // when the URL is built.
    if (close != std::string_view::npos && close + 1 < hostport.size() &&
        hostport[close + 1] == ':') {
      return {hostport.substr(1, close - 1), hostport.substr(close + 2)};
    }
    if (close == hostport.size() - 1) return {hostport.substr(1, close - 1), std::nullopt};
    return {hostport, std::nullopt};
  }
  auto colon = hostport.find(':');
  // Exactly one colon separates a port. "::1" has more, so it stays whole as an address.
  if (colon != std::string_view::npos && hostport.find(':', colon + 1) == std::string_view::npos) {
    return {hostport.substr(0, colon), hostport.substr(colon + 1)};
  }
  return {hostport, std::nullopt};
}

}  // namespace

Result<std::string> ollamaBaseFor(std::string_view ollamaHost) {
  auto refuse = [&](std::string_view why) {
    return Unexpected(Error(fmt::format("OLLAMA_HOST {}: {}", quote(ollamaHost), why)));
  };
  std::string_view v = unwrap(ollamaHost);
  if (v.empty()) return std::string(kOllamaBase);

  std::string_view defaultPort = kDefaultPort;
  if (auto sep = v.find("://"); sep != std::string_view::npos) {
    std::string scheme = toLowerAscii(v.substr(0, sep));
    if (scheme != "http") {
      return refuse(fmt::format(
          "the agent speaks plain http to Ollama, on this machine or the local network; "
          "{} is not supported",
          quote(scheme)));
    }
    defaultPort = "80";
    v = v.substr(sep + 3);
  }
  if (auto slash = v.find('/'); slash != std::string_view::npos) {
    // A single slash at the very end is tolerated and cut off.
    if (slash + 1 != v.size()) return refuse("a path is not supported; give host and port only");
    v = v.substr(0, slash);
  }
  if (v.find('@') != std::string_view::npos) return refuse("user information is not supported");

  HostPort hp = split(v);
  // "localhost:" splits into a port that is present but empty, and takes the default as well.
  std::string_view portText = hp.port && !hp.port->empty() ? *hp.port : defaultPort;
  unsigned port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // from_chars stops at the first character that is not a digit, so "80x" is caught by the end
  // pointer, and a number too large for unsigned by ec.
  if (ec != std::errc() || end != portText.data() + portText.size() || port == 0 || port > 65535) {
    return refuse(fmt::format("the port {} is not a number from 1 to 65535", quote(portText)));
  }

  std::string host;
  if (hp.host.empty()) {
    host = "127.0.0.1";
  } else if (equalFoldAscii(hp.host, "localhost")) {
    host = "localhost";
  } else if (auto ip = net::parseIpLiteral(hp.host)) {
    switch (ip->reach) {
      case net::AddressReach::thisMachine:
      case net::AddressReach::localNetwork:
        // An IPv6 address needs brackets in a URL, or its colons would run into the port's.
        host = ip->v6 ? "[" + ip->text + "]" : ip->text;
        break;
      case net::AddressReach::anyInterface:
        // Where a server listens on every interface, its loopback answers.
        host = ip->v6 ? "[::1]" : "127.0.0.1";
        break;
      case net::AddressReach::elsewhere:
        return refuse(
            fmt::format("{} is not on this machine or a local network (loopback, 10/8, 172.16/12, "
                        "192.168/16, link-local or unique local IPv6)",
                        ip->text));
    }
  } else {
    return refuse(fmt::format(
        "{} is a host name; give Ollama's IP address on this machine or the local network, "
        "or localhost",
        quote(hp.host)));
  }
  return fmt::format("http://{}:{}", host, port);
}

}  // namespace tw
