#pragma once

// Redirects as both system clients follow them (the Beast client, and
// WinHTTP, whose own following is switched off): which answers redirect,
// how the request changes on the way, and which redirects are refused.

#include <functional>
#include <memory>
#include <string_view>

#include "base/error.hpp"
#include "net/http.hpp"
#include "net/url.hpp"

namespace tw::net {

// 301, 302, 303, 307 and 308: the answers whose Location is followed.
bool isRedirect(int status);

// Same scheme, host (in any case) and port.
bool sameOrigin(const Url& a, const Url& b);

// Why the redirect of a request from `from` to `to` (status) must not be
// followed, or no error when it may be. carriesBody: the request that
// would go to `to` has a body, as a 307 or 308 keeps it. Refused: https to
// plain http, where whatever the request carries would cross the network
// in the clear; and a body to another origin, which the caller meant for
// one server alone (the body of a token refresh is the refresh token).
Error refusedRedirect(const Url& from, const Url& to, int status, bool carriesBody);

// Makes req the request that follows the redirect from `from` to `to`, as
// browsers and libcurl make it: a 303, and a 301 or 302 of a POST, become
// a GET without the body; what identifies the caller does not go to
// another origin. A refused redirect (refusedRedirect) leaves req as it was
// and gives the error.
Error followRedirect(HttpRequest& req, const Url& from, const Url& to, int status);

// One exchange of a chain: sends req to url (req.url parsed) and returns
// once the answer's head arrived. Its errors name the request themselves.
using SendOne =
    std::function<Result<std::unique_ptr<HttpResponse>>(const HttpRequest& req, const Url& url)>;

// Sends req with sendOne and follows its redirects, at most maxRedirects
// in a row (none when it is zero or less: the redirect is the answer).
// The errors met on the way are wrapped in prefix (`METHOD "url"`).
Result<std::unique_ptr<HttpResponse>> sendFollowingRedirects(HttpRequest req, int maxRedirects,
                                                             std::string_view prefix,
                                                             const SendOne& sendOne);

}  // namespace tw::net
