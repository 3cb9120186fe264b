// HTTP/1.1 client of plain http on the caller's own thread, over an Asio
// socket and Beast's response parser, the same code on every platform: the
// client of the local Ollama.
//
// Threads. Each exchange has an io_context of its own, and the thread that
// calls send or read runs it only until the operation it started is done.
// There is no loop thread: the request's thread reads the socket itself, so
// a line costs no hand-off between threads, and the body moves at the pace
// the caller reads it. The socket is read only when the parser has nothing
// left to hand out, at most kReadSize at a time; the rest stays with TCP,
// which holds the server back.
//
// A read hands out what has arrived: whatever the parser can take from the
// bytes in hand, across chunk boundaries, and never waits for more once it
// has something. (Wine's WinHTTP held each chunk back until the next one
// began; Beast's own read_some, in eager mode, would do the same.)
//
// Prompt cancel: the context's end posts a close of the socket into the
// exchange's io_context, which wakes the caller waiting in it; the pending
// operation then completes at once with an error. The close runs on the
// caller's thread, inside the loop: closing a blocking socket from another
// thread does not wake a blocked receive on Linux, and Wine's closesocket
// leaves pending operations waiting.

#include <array>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "net/http.hpp"
#include "net/http_message.hpp"
#include "net/internal/socket_error.hpp"
#include "net/url.hpp"

namespace tw::net {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// One read of the socket: a streamed answer's lines then come dozens at a
// time, and their frames leave together.
constexpr std::size_t kReadSize = 64 * 1024;
// The status line and headers; an answer's head is a few hundred bytes.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// Unparsed bytes held at once: one read on top of a head still incomplete.
constexpr std::size_t kMaxBuffered = kHeaderLimit + 2 * kReadSize;

const Error errCutShort("connection closed before the answer was complete");

// What went wrong with the socket or the answer, in the system's own words
// where the system said it.
Error describe(const error_code& ec) {
  if (ec == asio::error::eof || ec == http::error::partial_message ||
      ec == http::error::end_of_stream) {
    return errCutShort;
  }
  if (ec.category() == boost::system::system_category()) return socketError(ec.value());
  return Error(ec.message());
}

// The request line and headers: the caller's headers as given, Host and the
// body's length unless the caller gave them, nothing else.
std::string requestHead(const HttpRequest& req, const Url& url) {
  std::string head = req.method + " " + url.target + " HTTP/1.1\r\n";
  if (!findHeader(req.headers, "Host")) head += "Host: " + url.hostHeader() + "\r\n";
  for (const auto& h : req.headers) head += h.name + ": " + h.value + "\r\n";
  bool sendsBody =
      !req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
  if (sendsBody && !findHeader(req.headers, "Content-Length") &&
      !findHeader(req.headers, "Transfer-Encoding")) {
    head += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
  }
  head += "\r\n";
  return head;
}

class PlainExchange final : public HttpResponse {
 public:
  explicit PlainExchange(std::string prefix) : prefix_(std::move(prefix)) {
    buffer_.reserve(kReadSize);
  }

  ~PlainExchange() override {
    // The context's callback is not running and will not run once the
    // registration is gone; what it posted is dropped with the loop.
    watch_.reset();
    error_code ignored;
    socket_.close(ignored);
    if (releaseCtx_) releaseCtx_();
  }

  Error start(const Context& parent, Duration timeout, HttpRequest& req, const Url& url);

  int status() const override { return status_; }

  std::optional<std::string> header(std::string_view name) const override {
    return findHeader(headers_, name);
  }

  Result<std::size_t> read(std::span<char> buf) override;

 private:
  using Parser = http::response_parser<http::buffer_body>;

  // Starts an operation (start receives its completion handler) and runs
  // the loop on this thread until it has completed.
  template <class Start>
  error_code run(Start start) {
    bool done = false;
    error_code result;
    start([&](error_code ec, const auto&) {
      result = ec;
      done = true;
    });
    io_.restart();
    while (!done) io_.run_one();
    return result;
  }

  // The socket's next piece into the buffer; an orderly close at the end of
  // a body that runs to the close ends it, anywhere else it is an error.
  error_code fill();
  // Feeds the buffered bytes to the parser until it needs more of them,
  // the body's room is full, or the answer is complete.
  error_code parse();

  Error failure(const Error& cause) const { return wrap(prefix_, cause); }
  // The error an operation ended with; the context's own when it ended.
  Error failed(std::string_view stage, const error_code& ec) {
    closeSocket();
    if (aborted_.load()) return failure(ctx_.err());
    return failure(stage.empty() ? describe(ec) : wrap(stage, describe(ec)));
  }
  // Read failures stick: later reads fail the same way, at once.
  Unexpected stop(Error err) {
    readError_ = err;
    return Unexpected(std::move(err));
  }
  void closeSocket() {
    error_code ignored;
    // Cancelling first ends a send that waits for room, under Wine too.
    socket_.cancel(ignored);
    socket_.close(ignored);
  }

  std::string prefix_;  // METHOD "url"
  Context ctx_;
  CancelFunc releaseCtx_;
  // One thread runs it at a time: the caller of send, then of read.
  asio::io_context io_{1};
  tcp::socket socket_{io_};
  beast::flat_buffer buffer_{kMaxBuffered};
  std::optional<Parser> parser_;
  std::unique_ptr<ContextCallback> watch_;
  std::atomic<bool> aborted_{false};
  Error readError_;
  int status_ = 0;
  std::vector<Header> headers_;
};

Error PlainExchange::start(const Context& parent, Duration timeout, HttpRequest& req,
                           const Url& url) {
  if (Error err = checkRequest(req)) return failure(err);
  if (timeout > Duration(0)) {
    auto [ctx, cancel] = withTimeout(parent, timeout);
    ctx_ = ctx;
    releaseCtx_ = cancel;
  } else {
    ctx_ = parent;
  }
  watch_ = onDone(ctx_, [this] {
    aborted_.store(true);
    asio::post(io_, [this] { closeSocket(); });
  });
  if (aborted_.load()) return failure(ctx_.err());

  // An address is used as it is. A name is looked up here, outside the
  // context's reach: this client talks to this machine or its network, and
  // such names are answered locally.
  std::vector<tcp::endpoint> endpoints;
  error_code ec;
  if (auto address = asio::ip::make_address(url.host, ec); !ec) {
    endpoints.emplace_back(address, url.port);
  } else {
    tcp::resolver resolver(io_);
    auto found = resolver.resolve(url.host, std::to_string(url.port), ec);
    if (ec) return failure(wrap("resolve " + url.host, describe(ec)));
    for (const auto& entry : found) endpoints.push_back(entry.endpoint());
  }
  if (aborted_.load()) return failure(ctx_.err());

  ec = run([&](auto handler) { asio::async_connect(socket_, endpoints, std::move(handler)); });
  if (ec) return failed("connect", ec);
  socket_.set_option(tcp::no_delay(true), ec);

  const std::string head = requestHead(req, url);
  const std::array<asio::const_buffer, 2> request{asio::buffer(head), asio::buffer(req.body)};
  ec = run([&](auto handler) { asio::async_write(socket_, request, std::move(handler)); });
  if (ec) return failed("send", ec);

  // Interim answers (1xx) come before the real one and are passed over.
  const bool headOnly = req.method == "HEAD";
  do {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(boost::none);  // a streamed answer may never end
    parser_->skip(headOnly);
    parser_->eager(true);
    while (!parser_->is_header_done()) {
      ec = parse();
      if (!ec && !parser_->is_header_done()) ec = fill();
      if (ec) return failed("", ec);
    }
  } while (parser_->get().result_int() / 100 == 1 && parser_->get().result_int() != 101);

  const auto& answer = parser_->get();
  status_ = answer.result_int();
  for (const auto& field : answer) {
    headers_.push_back({std::string(field.name_string()), std::string(field.value())});
  }
  return {};
}

error_code PlainExchange::fill() {
  if (buffer_.size() + kReadSize > buffer_.max_size()) return http::error::buffer_overflow;
  auto room = buffer_.prepare(kReadSize);
  std::size_t got = 0;
  error_code ec = run([&](auto handler) {
    socket_.async_read_some(room, [&, h = std::move(handler)](error_code e, std::size_t n) mutable {
      got = n;
      h(e, n);
    });
  });
  buffer_.commit(got);
  if (ec == asio::error::eof && parser_->got_some()) {
    // The parser decides: the end of a body that runs to the close, or an
    // answer cut short.
    ec = {};
    parser_->put_eof(ec);
    if (!ec && !parser_->is_done()) ec = http::error::partial_message;
    return ec;
  }
  if (ec == asio::error::eof) return http::error::end_of_stream;
  return ec;
}

error_code PlainExchange::parse() {
  error_code ec;
  while (buffer_.size() > 0 && !parser_->is_done()) {
    std::size_t used = parser_->put(buffer_.data(), ec);
    buffer_.consume(used);
    if (ec == http::error::need_more || ec == http::error::need_buffer) return {};
    if (ec) return ec;
    if (parser_->is_header_done() && !parser_->is_done() && parser_->get().body().size == 0) {
      return {};  // the body's room is full (or there is no body read in progress)
    }
    if (used == 0) return {};
  }
  return {};
}

Result<std::size_t> PlainExchange::read(std::span<char> buf) {
  if (readError_) return Unexpected(readError_);
  if (aborted_.load()) return stop(failed("", {}));
  if (buf.empty() || parser_->is_done()) return std::size_t{0};
  try {
    auto& body = parser_->get().body();
    body.data = buf.data();
    body.size = buf.size();
    body.more = true;
    std::size_t got = 0;
    error_code ec;
    for (;;) {
      ec = parse();
      got = buf.size() - body.size;
      if (ec || got > 0 || parser_->is_done()) break;
      ec = fill();
      if (ec) break;
    }
    body.data = nullptr;
    body.size = 0;
    if (ec) return stop(failed("", ec));
    // Nothing more will be read: the server sees the close at once.
    if (parser_->is_done()) closeSocket();
    return got;
  } catch (const std::exception& e) {
    return stop(failure(Error(e.what())));
  }
}

class PlainHttpClient final : public HttpClient {
 public:
  explicit PlainHttpClient(const HttpClientOptions& options) : timeout_(options.timeout) {}

  Result<std::unique_ptr<HttpResponse>> send(const Context& ctx, HttpRequest req) override {
    std::string prefix = req.method + " " + quote(req.url);
    auto url = parseUrl(req.url);
    if (!url) return Unexpected(wrap(prefix, url.error()));
    if (url->scheme != "http") {
      return Unexpected(wrap(prefix, Error("not an http URL (this client speaks plain http)")));
    }
    // Asio's and Beast's own exceptions (allocation, buffer limits) stop here.
    try {
      auto exchange = std::make_unique<PlainExchange>(std::move(prefix));
      if (Error err = exchange->start(ctx, timeout_, req, *url)) return Unexpected(err);
      return std::unique_ptr<HttpResponse>(std::move(exchange));
    } catch (const std::exception& e) {
      return Unexpected(wrap(req.method + " " + quote(req.url), Error(e.what())));
    }
  }

 private:
  Duration timeout_;
};

}  // namespace

std::unique_ptr<HttpClient> newPlainHttpClient(const HttpClientOptions& options) {
  return std::make_unique<PlainHttpClient>(options);
}

}  // namespace tw::net
