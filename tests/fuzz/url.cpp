// URLs from settings and from a release manifest: parsed or refused with an
// error, and a parsed one rebuilt from its parts parses to the same parts.
#include "net/url.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto u = tw::net::parseUrl(text);
  if (!u) {
    if (u.error().message().empty()) __builtin_trap();
    return 0;
  }
  if (u->target.empty() || u->target[0] != '/') __builtin_trap();
  std::string rebuilt = u->scheme + "://" + u->hostHeader() + u->target;
  auto again = tw::net::parseUrl(rebuilt);
  if (!again || again->scheme != u->scheme || again->host != u->host || again->port != u->port ||
      again->target != u->target) {
    __builtin_trap();
  }
  return 0;
}
