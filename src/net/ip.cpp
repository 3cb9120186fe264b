/*
 * Reads an address literal without any name lookup and sorts it by where its number leads. Text
 * without a colon must first pass the dotted-quad check; Boost.Asio then parses it, an IPv4-mapped
 * result is reduced to IPv4, and the overload for its family picks the reach.
 */
#include "net/ip.hpp"

#include <boost/asio/ip/address.hpp>
#include <cstddef>

namespace tw::net {

namespace {

namespace ip = boost::asio::ip;

AddressReach reachOf(const ip::address_v4& a) {
  const auto b = a.to_bytes();
  if (a.is_loopback()) return AddressReach::thisMachine;
  if (a.is_unspecified()) return AddressReach::anyInterface;
  // The mask keeps the high four bits of the second byte, so 172.16 to 172.31 match (31 & 0xF0 is
  // 16) and 172.32 does not.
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

// Four decimal parts of 0 to 255 without leading zeros: the one IPv4 form
// that reads alike everywhere. The systems' parsers differ beyond it
// (Windows takes "127.1", for one), and so would this function.
bool isDottedQuad(std::string_view text) {
  int parts = 0;
  while (true) {
    std::size_t n = 0;
    unsigned value = 0;
    // Taking up to four digits lets "1234" be refused below as too long, while value stays at most
    // 9999 and cannot overflow.
    while (n < text.size() && n < 4 && text[n] >= '0' && text[n] <= '9') {
      value = value * 10 + static_cast<unsigned>(text[n] - '0');
      ++n;
    }
    if (n == 0 || n > 3 || value > 255 || (n > 1 && text[0] == '0')) return false;
    ++parts;
    text.remove_prefix(n);
    if (text.empty()) return parts == 4;
    if (text[0] != '.' || parts == 4) return false;
    text.remove_prefix(1);
  }
}

}  // namespace

std::optional<IpLiteral> parseIpLiteral(std::string_view text) {
  if (text.find(':') == std::string_view::npos && !isDottedQuad(text)) return std::nullopt;
  boost::system::error_code ec;
  ip::address a = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = ip::make_address_v4(ip::v4_mapped, a.to_v6());
  }
  if (a.is_v4()) return IpLiteral{false, a.to_string(), reachOf(a.to_v4())};
  return IpLiteral{true, a.to_string(), reachOf(a.to_v6())};
}

}  // namespace tw::net
