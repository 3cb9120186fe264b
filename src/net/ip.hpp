#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tw::net {

// Where an IP address leads, as far as its number tells.
enum class AddressReach {
  thisMachine,   // loopback: 127.0.0.0/8, ::1
  anyInterface,  // the unspecified address a server binds to listen on all: 0.0.0.0, ::
  localNetwork,  // private IPv4 (10/8, 172.16/12, 192.168/16), link-local
                 // (169.254/16, fe80::/10), unique local IPv6 (fc00::/7)
  elsewhere,     // anything else, the public internet included
};

struct IpLiteral {
  bool v6 = false;
  // The address in its usual form, without brackets (an IPv6 zone kept);
  // an IPv4 address written as IPv4-mapped IPv6 is given as IPv4.
  std::string text;
  AddressReach reach = AddressReach::elsewhere;
};

// An IPv4 address in dotted decimal, or an IPv6 address without brackets
// (with a zone, "fe80::1%eth0", where one is needed); nullopt for anything
// that is not an address, host names included.
std::optional<IpLiteral> parseIpLiteral(std::string_view text);

}  // namespace tw::net
