/*
 * Looks up headers by name and checks a request's method, header names and header values, stopping
 * at the first fault; no state is kept between calls.
 */
#include "net/http_message.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace tw::net {

namespace {

// RFC 9110's tchar.
bool isTokenChar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view s) {
  // all_of is true for an empty range, so emptiness needs its own test.
  return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar);
}

}  // namespace

std::optional<std::string> findHeader(const std::vector<Header>& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (equalFoldAscii(h.name, name)) return h.value;
  }
  return std::nullopt;
}

Error checkRequest(const HttpRequest& req) {
  if (!isToken(req.method)) return Error("invalid method " + quote(req.method));
  for (const auto& h : req.headers) {
    if (!isToken(h.name)) return Error("invalid header name " + quote(h.name));
    // The explicit length 3 keeps the NUL in the set; built from the bare literal, the view would
    // stop after CR and LF.
    if (h.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return Error("invalid value for header " + quote(h.name));
    }
  }
  return {};
}

}  // namespace tw::net
