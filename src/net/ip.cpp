#include "net/ip.hpp"

#include <boost/asio/ip/address.hpp>

namespace tw::net {

namespace {

namespace ip = boost::asio::ip;

AddressReach reachOf(const ip::address_v4& a) {
  const auto b = a.to_bytes();
  if (a.is_loopback()) return AddressReach::thisMachine;
  if (a.is_unspecified()) return AddressReach::anyInterface;
  if (b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168) ||
      (b[0] == 169 && b[1] == 254)) {
    return AddressReach::localNetwork;
  }
  return AddressReach::elsewhere;
}

AddressReach reachOf(const ip::address_v6& a) {
  const auto b = a.to_bytes();
  if (a.is_loopback()) return AddressReach::thisMachine;
  if (a.is_unspecified()) return AddressReach::anyInterface;
  if ((b[0] & 0xFE) == 0xFC || a.is_link_local()) return AddressReach::localNetwork;
  return AddressReach::elsewhere;
}

}  // namespace

std::optional<IpLiteral> parseIpLiteral(std::string_view text) {
  boost::system::error_code ec;
  // The parsers take only what the system's inet_pton takes: dotted
  // decimal with four parts, no brackets, no port.
  ip::address a = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = ip::make_address_v4(ip::v4_mapped, a.to_v6());
  }
  if (a.is_v4()) return IpLiteral{false, a.to_string(), reachOf(a.to_v4())};
  return IpLiteral{true, a.to_string(), reachOf(a.to_v6())};
}

}  // namespace tw::net
