#pragma once

// What both HTTP clients check of a request before it leaves, and how both
// look up the headers of an answer.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "net/http.hpp"

namespace tw::net {

// The value of the first header of that name (case-insensitive), if any.
std::optional<std::string> findHeader(const std::vector<Header>& headers, std::string_view name);

// Refuses what would not go out exactly as written: a method or a header
// name that is not an HTTP token, or a header value that would end its line
// early or smuggle in another (CR, LF, NUL).
Error checkRequest(const HttpRequest& req);

}  // namespace tw::net
