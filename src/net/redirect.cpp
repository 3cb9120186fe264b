#include "net/internal/redirect.hpp"

#include <initializer_list>
#include <string>
#include <vector>

#include "base/text.hpp"

namespace tw::net {

namespace {

void dropHeaders(std::vector<Header>& headers, std::initializer_list<std::string_view> names) {
  std::erase_if(headers, [&](const Header& h) {
    for (auto name : names) {
      if (toLowerAscii(h.name) == toLowerAscii(name)) return true;
    }
    return false;
  });
}

}  // namespace

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool sameOrigin(const Url& a, const Url& b) {
  return a.scheme == b.scheme && toLowerAscii(a.host) == toLowerAscii(b.host) && a.port == b.port;
}

Error refusedRedirect(const Url& from, const Url& to, int status, bool carriesBody) {
  const char* why = nullptr;
  if (from.scheme == "https" && to.scheme == "http") {
    why = "it leaves https for plain http";
  } else if (carriesBody && !sameOrigin(from, to)) {
    why = "it would carry the request's body to another origin";
  }
  if (!why) return {};
  return Error("refused redirect (" + std::to_string(status) + ") from " + from.text() + " to " +
               to.text() + ": " + why);
}

Error followRedirect(HttpRequest& req, const Url& from, const Url& to, int status) {
  const bool becomesGet = (status == 303 && req.method != "HEAD") ||
                          ((status == 301 || status == 302) && req.method == "POST");
  const bool carriesBody = !becomesGet && !req.body.empty();
  if (Error err = refusedRedirect(from, to, status, carriesBody)) return err;
  if (becomesGet) {
    req.method = "GET";
    req.body.clear();
    dropHeaders(req.headers, {"Content-Length", "Content-Type", "Transfer-Encoding"});
  }
  if (!sameOrigin(from, to)) {
    dropHeaders(req.headers, {"Authorization", "Cookie", "Proxy-Authorization", "Host"});
  }
  req.url = to.text();
  return {};
}

Result<std::unique_ptr<HttpResponse>> sendFollowingRedirects(HttpRequest req, int maxRedirects,
                                                             std::string_view prefix,
                                                             const SendOne& sendOne) {
  for (int followed = 0;; ++followed) {
    auto url = parseUrl(req.url);
    if (!url) return Unexpected(wrap(prefix, url.error()));
    auto answer = sendOne(req, *url);
    if (!answer) return answer;
    auto location = (*answer)->header("Location");
    const int status = (*answer)->status();
    if (maxRedirects <= 0 || !isRedirect(status) || !location) return answer;
    if (followed >= maxRedirects) {
      return Unexpected(
          wrap(prefix, Error("more than " + std::to_string(maxRedirects) + " redirects in a row")));
    }
    auto next = resolveReference(*url, *location);
    if (!next) return Unexpected(wrap(prefix, wrap("redirect", next.error())));
    // The answer is done with before anything goes to the next address.
    answer->reset();
    if (Error err = followRedirect(req, *url, *next, status)) return Unexpected(wrap(prefix, err));
  }
}

}  // namespace tw::net
