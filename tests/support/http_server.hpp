#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tw::testing {

using namespace std::chrono_literals;
using TestDuration = std::chrono::milliseconds;
using TestHeaders = std::vector<std::pair<std::string, std::string>>;

// One request exactly as it reached a loopback server.
struct RecordedRequest {
  std::string method;
  std::string target;
  // Every header line in the order received, names spelled as sent.
  TestHeaders headers;
  std::string body;

  // The first header of that name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

class HttpTestServer;

// The server's side of one exchange. A handler drives it on the
// connection's own thread with blocking calls, so a test can script pauses,
// partial bodies and hangs in plain sequential code. Every call returns
// promptly once the server is being destroyed.
class HttpExchange {
 public:
  struct Conn;
  HttpExchange(Conn& conn, RecordedRequest request) : conn_(conn), request_(std::move(request)) {}

  const RecordedRequest& request() const { return request_; }

  // Sends the status line and headers. With a content length the body
  // follows as it is; without one it is sent in chunked transfer encoding,
  // one chunk per sendBody.
  bool sendHead(int status, const TestHeaders& headers = {},
                std::optional<std::size_t> contentLength = std::nullopt);
  // Sends a piece of the body. False when it could not be written within
  // the timeout (the client does not read) or the connection is gone.
  bool sendBody(std::string_view piece, TestDuration timeout = 5s);
  // Ends a chunked body.
  bool finish();
  // A whole answer with a Content-Length.
  bool respond(int status, std::string_view body, const TestHeaders& headers = {});
  // Bytes exactly as given, framing and all: an answer written by hand.
  // Counts as a complete answer only with finish or respond after it.
  bool sendRaw(std::string_view bytes, TestDuration timeout = 5s);
  // Closes the TCP connection at once (reset), in the middle of anything.
  void drop();
  // Closes the TCP connection in order (FIN after what was sent), in the
  // middle of anything.
  void hangUp();
  // True once the client has closed its side; waits at most timeout.
  bool waitClientGone(TestDuration timeout);
  // Sleeps; false when the server is stopping.
  bool sleep(TestDuration d);

 private:
  friend class HttpTestServer;
  bool complete() const;

  Conn& conn_;
  RecordedRequest request_;
  bool headSent_ = false;
  bool chunked_ = false;
  bool finished_ = false;
  std::size_t remaining_ = 0;  // body bytes still due under a Content-Length
};

struct HttpServerOptions {
  // SO_SNDBUF of the server's sockets; 0 keeps the system's. A small value
  // makes the server feel a client that stops reading sooner.
  int sendBufferSize = 0;
};

// An HTTP/1.1 server on 127.0.0.1 and an ephemeral port, for tests. Each
// connection is served on a thread of its own, by the handler, one request
// after another (keep-alive is honoured when the handler completes its
// answer). The destructor closes every connection and joins every thread.
class HttpTestServer {
 public:
  using Handler = std::function<void(HttpExchange&)>;
  explicit HttpTestServer(Handler handler, HttpServerOptions options = {});
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>" followed by target.
  std::string url(std::string_view target = "/") const;
  // Every request received so far, in order of arrival.
  std::vector<RecordedRequest> requests() const;
  // Waits until at least n requests have arrived.
  bool waitRequests(std::size_t n, TestDuration timeout = 5s) const;
  // Connections accepted so far.
  std::size_t connections() const;

  struct Impl;

 private:
  void serve(std::shared_ptr<HttpExchange::Conn> conn);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tw::testing
