#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/io.hpp"
#include "net/tls.hpp"

namespace tw::net {

struct Header {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string method;  // "GET", "POST", ...
  std::string url;
  std::vector<Header> headers;  // sent as given; nothing else is added but what HTTP needs
  std::string body;             // sent byte for byte; empty means no body
};

struct HttpClientOptions {
  // Limit of one whole exchange: connecting, sending, and reading the
  // answer to its end. Zero means none; the caller's context still binds.
  Duration timeout{0};
  // Trust anchors for https; null means the operating system's.
  std::shared_ptr<const RootStore> roots;
  TlsVersion minTls = TlsVersion::tls12;
  // Use HTTPS_PROXY / HTTP_PROXY / NO_PROXY from the environment.
  bool proxyFromEnvironment = false;
  int maxRedirects = 10;
};

// The answer to one request. The body is read incrementally, as fast as the
// caller reads it (nothing is buffered beyond the transport's own pieces).
// The exchange stays bound to the send's context: when it ends, a blocked
// read returns at once with an error. Destroying the response closes it.
class HttpResponse : public Reader {
 public:
  virtual int status() const = 0;
  // The first header of that name (case-insensitive), if any.
  virtual std::optional<std::string> header(std::string_view name) const = 0;

  using DataFn = std::function<bool(std::string_view piece)>;
  using ReadFn = std::function<void()>;
  // Hands the rest of the body to onData piece by piece as it arrives (a
  // piece is what is in hand; nothing waits for more once there is some),
  // and calls beforeRead each time everything in hand is handed out and
  // more must be read. Returns at the body's end or onData's false with no
  // error, or with the error that ended the reading, as read would give.
  // The plain client calls both on its event loop's thread while the caller
  // waits, so that one thread reads every answer in flight; other clients
  // call them on the caller's thread.
  virtual Error readEach(const DataFn& onData, const ReadFn& beforeRead = {});
};

// An HTTP client, safe for concurrent use by several tasks.
class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Sends the request and returns once the status and headers arrived.
  // Failures read `METHOD "url": cause`; a cause that is the context's end
  // keeps errCanceled / errDeadlineExceeded findable with `is`.
  // The request is the exchange's own: its body is moved, not copied.
  virtual Result<std::unique_ptr<HttpResponse>> send(const Context& ctx, HttpRequest req) = 0;
};

// The system's client: the Beast client below with https, HTTP proxies and
// redirects on POSIX, WinHTTP on Windows (which follows the system's proxy
// settings); the account service, the updater.
std::unique_ptr<HttpClient> newHttpClient(const HttpClientOptions& options = {});

// A client of plain http, the same code on every platform: the client of
// the local Ollama. No TLS, no proxy, no redirects (a 3xx is the answer); a
// body ends with its length, its last chunk or the connection's orderly
// close, and a body cut short is an error. Of the options only the time
// limit applies. Its sockets are served by one event loop thread of its
// own (started at the first request), which also runs readEach's
// callbacks: the answers streamed at once are read by that one thread, woken
// once for whatever arrived together, not one thread per answer.
std::unique_ptr<HttpClient> newPlainHttpClient(const HttpClientOptions& options = {});

// Nothing listened at the address: the connection was refused.
bool isConnectionRefused(const Error& err);

}  // namespace tw::net
