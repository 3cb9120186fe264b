#pragma once

// Private to the loopback WebSocket servers: the connection and server
// logic, written once over the stream below the WebSocket layer (plain TCP,
// or TLS in the POSIX-only server).

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/io_thread.hpp"
#include "support/ws_server.hpp"

namespace tw::testing {

struct WsTestServer::Impl {
  virtual ~Impl() = default;
  virtual std::shared_ptr<WsServerConn> accept(TestDuration timeout) = 0;
  virtual std::size_t failedHandshakes() const = 0;
  virtual std::vector<RecordedRequest> plainRequests() const = 0;
  std::string base;  // scheme://host:port
  std::uint16_t port = 0;
};

namespace wsimpl {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

template <class Next>
class Conn : public WsServerConn, public std::enable_shared_from_this<Conn<Next>> {
 public:
  using Ws = websocket::stream<Next>;

  Conn(asio::io_context::executor_type ex, Next next, bool keep)
      : ex_(ex), ws_(std::in_place, std::move(next)), keep_(keep) {}

  Ws& ws() { return *ws_; }
  RecordedRequest& upgrade() { return upgrade_; }

  const RecordedRequest& handshake() const override { return upgrade_; }

  void send(std::string data, bool binary) override { queue({std::move(data), binary, false, {}}); }

  void close(int code, std::string reason) override {
    queue({std::move(reason), false, true, static_cast<std::uint16_t>(code)});
  }

  bool waitSent(TestDuration timeout) override {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return written_ == queued_; });
  }

  void stopReading() override {
    post([self = this->shared_from_this()] { self->stopReading_ = true; });
  }

  void drop() override {
    post([self = this->shared_from_this()] { self->closeSocket(true); });
  }

  std::optional<WsReceived> receive(TestDuration timeout) override {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return !messages_.empty() || closed_; })) {
      return std::nullopt;
    }
    if (messages_.empty()) return std::nullopt;
    WsReceived m = std::move(messages_.front());
    messages_.pop_front();
    return m;
  }

  std::optional<WsClosed> waitClosed(TestDuration timeout) override {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return closed_.has_value(); });
    return closed_;
  }

  std::size_t received() const override {
    std::lock_guard lock(mu_);
    return count_;
  }

  // On the loop's thread, once the handshake is done.
  void startReading() {
    ws_->read_message_max(256 * 1024 * 1024);
    // The close status is taken as the frame arrives: a client that resets
    // the connection right after its close frame makes Beast's reply fail,
    // and the failed read no longer reports the status.
    ws_->control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close) peerClose_ = ws_->reason();
    });
    readNext();
  }

  // On the loop's thread.
  void closeSocket(bool reset) {
    if (!ws_) return;
    auto& socket = beast::get_lowest_layer(*ws_).socket();
    error_code ignored;
    if (reset) socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
  }

  // After the loop has ended: nothing may touch the stream any more.
  void detach() {
    std::lock_guard lock(mu_);
    alive_ = false;
    ws_.reset();
    if (!closed_) closed_ = WsClosed{false, 0, {}, "server stopped"};
    cv_.notify_all();
  }

 private:
  struct Op {
    std::string data;
    bool binary;
    bool close;
    std::uint16_t code;
  };

  template <class Fn>
  void post(Fn fn) {
    std::lock_guard lock(mu_);
    if (alive_) asio::post(ex_, std::move(fn));
  }

  void queue(Op op) {
    std::lock_guard lock(mu_);
    if (!alive_) return;
    ++queued_;
    asio::post(ex_, [self = this->shared_from_this(), op = std::move(op)]() mutable {
      self->ops_.push_back(std::move(op));
      if (!self->writing_) self->writeNext();
    });
  }

  void writeNext() {
    if (ops_.empty()) {
      writing_ = false;
      return;
    }
    writing_ = true;
    Op& op = ops_.front();
    auto done = [self = this->shared_from_this()](error_code, std::size_t = 0) {
      self->ops_.pop_front();
      {
        std::lock_guard lock(self->mu_);
        ++self->written_;
      }
      self->cv_.notify_all();
      self->writeNext();
    };
    if (op.close) {
      ws_->async_close(
          websocket::close_reason(static_cast<websocket::close_code>(op.code), op.data),
          std::move(done));
    } else {
      ws_->binary(op.binary);
      ws_->async_write(asio::buffer(op.data), std::move(done));
    }
  }

  void readNext() {
    if (stopReading_) return;
    ws_->async_read(
        buf_, [self = this->shared_from_this()](error_code ec, std::size_t) { self->onRead(ec); });
  }

  void onRead(error_code ec) {
    if (ec) {
      WsClosed c;
      // A close frame may have arrived even when answering it failed (a
      // client that resets the connection right after its close frame).
      const auto& r =
          ws_->reason().code != websocket::close_code::none ? ws_->reason() : peerClose_;
      if (ec == websocket::error::closed || r.code != websocket::close_code::none) {
        c.closeFrame = true;
        c.code = r.code;
        c.reason.assign(r.reason.data(), r.reason.size());
      }
      if (ec != websocket::error::closed) c.error = ec.message();
      std::lock_guard lock(mu_);
      closed_ = std::move(c);
      cv_.notify_all();
      return;
    }
    {
      std::lock_guard lock(mu_);
      ++count_;
      if (keep_) messages_.push_back({ws_->got_binary(), beast::buffers_to_string(buf_.data())});
    }
    buf_.consume(buf_.size());
    cv_.notify_all();
    readNext();
  }

  asio::io_context::executor_type ex_;
  std::optional<Ws> ws_;
  bool keep_;
  RecordedRequest upgrade_;
  // Loop thread only.
  beast::flat_buffer buf_;
  websocket::close_reason peerClose_;
  std::deque<Op> ops_;  // front is being written; references stay valid on push_back
  bool writing_ = false;
  bool stopReading_ = false;
  // Shared with the test's thread.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool alive_ = true;
  std::size_t queued_ = 0, written_ = 0, count_ = 0;
  std::deque<WsReceived> messages_;
  std::optional<WsClosed> closed_;
};

// Traits: `Next` (the stream below WebSocket), `makeStream(tcp::socket)`,
// and `handshake(Next&, handler)` for the layer below WebSocket (TLS).
template <class Traits>
class Server : public WsTestServer::Impl {
 public:
  using C = Conn<typename Traits::Next>;

  Server(Traits traits, const WsServerOptions& options, std::string_view scheme,
         std::string_view host)
      : traits_(std::move(traits)), keep_(options.keepMessages), plainAnswer_(options.plainAnswer) {
    tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    if (options.receiveBufferSize > 0) {
      // Accepted sockets inherit it, and it bounds the window from the SYN on.
      acceptor_.set_option(asio::socket_base::receive_buffer_size(options.receiveBufferSize));
    }
    acceptor_.bind(endpoint);
    acceptor_.listen();
    port = acceptor_.local_endpoint().port();
    base = std::string(scheme) + "://" + std::string(host) + ":" + std::to_string(port);
    io_.run([this] { doAccept(); });
  }

  ~Server() override {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    io_.run([this] {
      error_code ignored;
      acceptor_.close(ignored);
      for (auto& c : all_) c->closeSocket(false);
    });
    io_.stop();
    for (auto& c : all_) c->detach();
  }

  std::shared_ptr<WsServerConn> accept(TestDuration timeout) override {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return !ready_.empty(); })) return nullptr;
    auto c = ready_.front();
    ready_.pop_front();
    return c;
  }

  std::size_t failedHandshakes() const override {
    std::lock_guard lock(mu_);
    return failed_;
  }

  std::vector<RecordedRequest> plainRequests() const override {
    std::lock_guard lock(mu_);
    return plain_;
  }

 private:
  void doAccept() {
    acceptor_.async_accept([this](error_code ec, tcp::socket socket) {
      if (ec) return;
      auto c = std::make_shared<C>(io_.ioc().get_executor(), traits_.makeStream(std::move(socket)),
                                   keep_);
      {
        std::lock_guard lock(mu_);
        if (stopping_) return;
        all_.push_back(c);
      }
      traits_.handshake(c->ws().next_layer(), [this, c](error_code ec) {
        if (ec) return fail();
        auto req = std::make_shared<http::request<http::string_body>>();
        auto buf = std::make_shared<beast::flat_buffer>();
        http::async_read(
            c->ws().next_layer(), *buf, *req, [this, c, req, buf](error_code ec, std::size_t) {
              if (ec) return fail();
              auto& up = c->upgrade();
              up.method = std::string(req->method_string());
              up.target = std::string(req->target());
              for (const auto& f : *req) {
                up.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
              }
              up.body = req->body();
              if (!websocket::is_upgrade(*req)) {
                {
                  std::lock_guard lock(mu_);
                  plain_.push_back(up);
                }
                if (plainAnswer_) return answerPlain(c);
              }
              c->ws().async_accept(*req, [this, c, req](error_code ec) {
                if (ec) return fail();
                c->startReading();
                {
                  std::lock_guard lock(mu_);
                  ready_.push_back(c);
                }
                cv_.notify_all();
              });
            });
      });
      doAccept();
    });
  }

  void fail() {
    std::lock_guard lock(mu_);
    ++failed_;
  }

  // The options' answer to a request that is no upgrade; the connection
  // then stays open, unused, until the server stops.
  void answerPlain(const std::shared_ptr<C>& c) {
    auto res = std::make_shared<http::response<http::empty_body>>(
        static_cast<http::status>(plainAnswer_->first), 11);
    for (const auto& [name, value] : plainAnswer_->second) res->set(name, value);
    res->content_length(0);
    http::async_write(c->ws().next_layer(), *res, [c, res](error_code, std::size_t) {});
  }

  Traits traits_;
  bool keep_;
  std::optional<std::pair<int, TestHeaders>> plainAnswer_;
  IoThread io_;
  tcp::acceptor acceptor_{io_.ioc()};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::size_t failed_ = 0;
  std::vector<RecordedRequest> plain_;
  std::vector<std::shared_ptr<C>> all_;  // loop thread, and the destructor after the loop
  std::deque<std::shared_ptr<C>> ready_;
};

}  // namespace wsimpl
}  // namespace tw::testing
