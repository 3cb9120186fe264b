#include "support/http_server.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/text.hpp"
#include "support/io_thread.hpp"

namespace tw::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (equalFoldAscii(n, name)) return v;
  }
  return std::nullopt;
}

struct HttpTestServer::Impl {
  Handler handler;
  IoThread io;
  tcp::acceptor acceptor{io.ioc()};
  std::uint16_t port = 0;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool stopping = false;
  std::vector<RecordedRequest> requests;
  std::vector<std::shared_ptr<HttpExchange::Conn>> conns;
  std::vector<std::thread> threads;

  void accept(HttpTestServer& owner);
};

struct HttpExchange::Conn {
  HttpTestServer::Impl& server;
  tcp::socket socket;
  boost::beast::flat_buffer buffer;
  bool broken = false;  // touched by the connection's thread only

  // On timeout the operation is cancelled, or with `closeOnTimeout` the
  // connection closed: a write cut short leaves it unusable anyway.
  OpResult run(auto start, std::optional<TestDuration> timeout, bool closeOnTimeout = false) {
    return runOp(socket.get_executor(), std::move(start), timeout, [this, closeOnTimeout] {
      error_code ignored;
      if (closeOnTimeout) {
        // Wine's closesocket leaves a pending overlapped send waiting (for
        // a client that does not read, for ever); cancelling it first ends it.
        socket.cancel(ignored);
        socket.close(ignored);
      } else {
        socket.cancel(ignored);
      }
    });
  }

  bool write(std::vector<asio::const_buffer> buffers, TestDuration timeout) {
    if (broken) return false;
    OpResult r = run([&](auto handler) { asio::async_write(socket, buffers, std::move(handler)); },
                     timeout, true);
    if (r.ec || r.timedOut) broken = true;
    return !broken;
  }
};

bool HttpExchange::sendHead(int status, const TestHeaders& headers,
                            std::optional<std::size_t> contentLength) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " +
                     std::string(http::obsolete_reason(http::int_to_status(status))) + "\r\n";
  for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
  if (contentLength) {
    head += "Content-Length: " + std::to_string(*contentLength) + "\r\n";
    remaining_ = *contentLength;
  } else {
    head += "Transfer-Encoding: chunked\r\n";
    chunked_ = true;
  }
  head += "\r\n";
  headSent_ = true;
  return conn_.write({asio::buffer(head)}, 5s);
}

bool HttpExchange::sendBody(std::string_view piece, TestDuration timeout) {
  if (piece.empty()) return !conn_.broken;
  if (!chunked_) {
    remaining_ -= std::min(remaining_, piece.size());
    return conn_.write({asio::buffer(piece)}, timeout);
  }
  // The chunk framing is written by hand so that a test can stop in the
  // middle of any chunk; Beast's serializer would hide that.
  char size[20];
  int n = std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
  return conn_.write({asio::buffer(size, static_cast<std::size_t>(n)), asio::buffer(piece),
                      asio::buffer("\r\n", 2)},
                     timeout);
}

bool HttpExchange::finish() {
  if (!chunked_ || finished_) return !conn_.broken;
  finished_ = true;
  return conn_.write({asio::buffer("0\r\n\r\n", 5)}, 5s);
}

bool HttpExchange::respond(int status, std::string_view body, const TestHeaders& headers) {
  return sendHead(status, headers, body.size()) && sendBody(body);
}

bool HttpExchange::complete() const {
  return headSent_ && !conn_.broken && (chunked_ ? finished_ : remaining_ == 0);
}

bool HttpExchange::sendRaw(std::string_view bytes, TestDuration timeout) {
  headSent_ = true;
  return conn_.write({asio::buffer(bytes)}, timeout);
}

void HttpExchange::hangUp() {
  conn_.broken = true;
  conn_.server.io.run([this] {
    error_code ignored;
    conn_.socket.shutdown(tcp::socket::shutdown_send, ignored);
    conn_.socket.close(ignored);
  });
}

void HttpExchange::drop() {
  conn_.broken = true;
  conn_.server.io.run([this] {
    error_code ignored;
    conn_.socket.set_option(asio::socket_base::linger(true, 0), ignored);
    conn_.socket.close(ignored);
  });
}

bool HttpExchange::waitClientGone(TestDuration timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto left =
        std::chrono::duration_cast<TestDuration>(deadline - std::chrono::steady_clock::now());
    if (left <= TestDuration(0)) return false;
    std::array<char, 4096> scratch;
    OpResult r = conn_.run(
        [&](auto handler) {
          conn_.socket.async_read_some(asio::buffer(scratch), std::move(handler));
        },
        left);
    if (r.timedOut) return false;
    if (r.ec) {
      conn_.broken = true;
      return true;
    }
    // Bytes of a further request: not gone yet; they are not served, since
    // the exchange in hand was left incomplete.
    conn_.broken = true;
  }
}

bool HttpExchange::sleep(TestDuration d) {
  std::unique_lock lock(conn_.server.mu);
  return !conn_.server.cv.wait_for(lock, d, [&] { return conn_.server.stopping; });
}

void HttpTestServer::Impl::accept(HttpTestServer& owner) {
  acceptor.async_accept([this, &owner](error_code ec, tcp::socket socket) {
    if (ec) return;
    std::lock_guard lock(mu);
    if (stopping) return;
    // Each write leaves at once: a test that writes an answer piece by
    // piece means each piece to arrive on its own.
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto conn = std::make_shared<HttpExchange::Conn>(*this, std::move(socket));
    conns.push_back(conn);
    threads.emplace_back([&owner, conn] { owner.serve(conn); });
    accept(owner);
  });
}

HttpTestServer::HttpTestServer(Handler handler, HttpServerOptions options)
    : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  if (options.sendBufferSize > 0) {
    // Accepted sockets inherit it from the listening one.
    impl_->acceptor.set_option(asio::socket_base::send_buffer_size(options.sendBufferSize));
  }
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->io.run([this] { impl_->accept(*this); });
}

HttpTestServer::~HttpTestServer() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  impl_->io.run([this] {
    error_code ignored;
    impl_->acceptor.close(ignored);
    for (auto& conn : impl_->conns) conn->socket.close(ignored);
  });
  // No thread is added once stopping is set.
  for (auto& t : impl_->threads) t.join();
  impl_->io.stop();
}

void HttpTestServer::serve(std::shared_ptr<HttpExchange::Conn> conn) {
  while (!conn->broken) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(256 * 1024 * 1024);
    OpResult r = conn->run(
        [&](auto handler) {
          http::async_read(conn->socket, conn->buffer, parser, std::move(handler));
        },
        std::nullopt);
    if (r.ec) break;
    const auto& msg = parser.get();
    RecordedRequest request;
    request.method = std::string(msg.method_string());
    request.target = std::string(msg.target());
    for (const auto& field : msg) {
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    request.body = msg.body();
    bool keepAlive = msg.keep_alive();
    {
      std::lock_guard lock(impl_->mu);
      impl_->requests.push_back(request);
    }
    impl_->cv.notify_all();
    HttpExchange exchange(*conn, std::move(request));
    impl_->handler(exchange);
    if (!exchange.complete() || !keepAlive) break;
  }
  impl_->io.run([&] {
    error_code ignored;
    conn->socket.shutdown(tcp::socket::shutdown_send, ignored);
    conn->socket.close(ignored);
  });
}

std::uint16_t HttpTestServer::port() const { return impl_->port; }

std::string HttpTestServer::url(std::string_view target) const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + std::string(target);
}

std::vector<RecordedRequest> HttpTestServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

bool HttpTestServer::waitRequests(std::size_t n, TestDuration timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->requests.size() >= n; });
}

std::size_t HttpTestServer::connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->conns.size();
}

}  // namespace tw::testing
