// HTTP/1.1 clients on the caller's own thread, over Asio sockets, OpenSSL
// and Beast's response parser, the same code on every platform: the plain
// client of the local Ollama, and the full one (https, HTTP proxies,
// redirects) of the account service and the updater.
//
// Threads. The full client's exchanges each have an io_context of their own,
// and the thread that calls send or read runs it only until the operation
// it started is done: an exchange costs no thread of its own, and those
// answers are small and rare.
//
// The plain client's exchanges all run on one event loop (Loop), whose
// thread does every socket operation of theirs. A caller's send and read
// post their operation to it and wait; readEach runs its callbacks there,
// reading on as each callback returns. So when several answers stream at
// once (the relay's requests in flight), one thread is woken for whatever
// arrived together, and hands out each answer's lines there and then; with
// a thread per answer, each burst of lines woke one thread per answer, and
// those threads queued for the cores behind each other, which made the tail
// of a streamed line's latency. A callback that waits (a full tunnel) holds
// back every answer of the loop, as the one tunnel they share would anyway.
//
// Either way the socket is read only when the parser has nothing left to
// hand out, at most kReadSize at a time; the rest stays with TCP, which
// holds the server back.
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
//
// Redirects are followed by the client, one exchange after another, all
// under one context, so a time limit covers the whole chain; the rules of
// which are refused (https to http, a body to another origin) are the
// WinHTTP client's as well (internal/redirect.hpp).

#include "net/internal/http_beast.hpp"

#include <array>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.hpp"
#include "base/scope.hpp"
#include "base/text.hpp"
#include "net/http.hpp"
#include "net/http_message.hpp"
#include "net/internal/completion.hpp"
#include "net/internal/proxy.hpp"
#include "net/internal/redirect.hpp"
#include "net/internal/socket_error.hpp"
#include "net/rootstore.hpp"
#include "net/url.hpp"

namespace tw::net {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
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
const Error errOwnThread("called on the client's own thread, where it would wait for itself");

// The plain client's event loop: one thread running an io_context, for
// as long as the client or one of its answers lives.
class Loop {
 public:
  Loop() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~Loop() {
    // No exchange is left (each holds the loop), so nothing is pending.
    work_.reset();
    thread_.join();
  }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  asio::io_context& io() noexcept { return io_; }
  // A caller on the loop's own thread (a readEach callback that sends or
  // reads on the same client) would wait for itself for good.
  bool onOwnThread() noexcept { return io_.get_executor().running_in_this_thread(); }

 private:
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// What went wrong with the socket or the answer, in the system's own words
// where the system said it.
Error describe(const error_code& ec) {
  if (ec == asio::error::eof || ec == http::error::partial_message ||
      ec == http::error::end_of_stream || ec == ssl::error::stream_truncated) {
    return errCutShort;
  }
  if (ec.category() == boost::system::system_category()) return socketError(ec.value());
  return Error(ec.message());
}

// Where an exchange connects and how.
struct Route {
  const Url& url;                        // the request's
  const ProxyEndpoint* proxy = nullptr;  // an HTTP proxy in between, if any
  ssl::context* tls = nullptr;           // for https
  const RootStore* roots = nullptr;      // null: the system's
  TlsVersion minTls = TlsVersion::tls12;
};

std::string basicCredentials(const std::string& userAndPassword) {
  return "Basic " + base64Encode(userAndPassword);
}

// The request line and headers: the caller's headers as given, Host and the
// body's length unless the caller gave them, a proxy's credentials when it
// gets the request itself, nothing else.
std::string requestHead(const HttpRequest& req, const Route& route) {
  const Url& url = route.url;
  // A proxy that is no tunnel gets the request in absolute form.
  const bool toProxy = route.proxy && !url.secure();
  std::string head = req.method + " " + (toProxy ? url.text() : url.target) + " HTTP/1.1\r\n";
  if (!findHeader(req.headers, "Host")) head += "Host: " + url.hostHeader() + "\r\n";
  for (const auto& h : req.headers) head += h.name + ": " + h.value + "\r\n";
  if (toProxy && !route.proxy->credentials.empty() &&
      !findHeader(req.headers, "Proxy-Authorization")) {
    head += "Proxy-Authorization: " + basicCredentials(route.proxy->credentials) + "\r\n";
  }
  bool sendsBody =
      !req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
  if (sendsBody && !findHeader(req.headers, "Content-Length") &&
      !findHeader(req.headers, "Transfer-Encoding")) {
    head += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
  }
  head += "\r\n";
  return head;
}

class Exchange final : public HttpResponse {
 public:
  // With a loop, the exchange's I/O runs on the loop's thread; without,
  // on the caller's, in an io_context of its own.
  Exchange(std::string prefix, std::shared_ptr<Loop> loop)
      : prefix_(std::move(prefix)),
        loop_(std::move(loop)),
        io_(loop_ ? loop_->io() : own_.emplace(1)) {
    buffer_.reserve(kReadSize);
  }

  ~Exchange() override {
    // The context's callback is not running and will not run once the
    // registration is gone. A close it posted to an exchange's own loop is
    // dropped with it; on the shared loop, the close below runs after it,
    // so once that is done nothing of this exchange is left to run there.
    watch_.reset();
    closeSocket();
    if (releaseCtx_) releaseCtx_();
  }

  // Connects, sends the request and reads the answer's head, all bound to
  // ctx (the client's time limit already applied).
  Error start(const Context& ctx, const HttpRequest& req, const Route& route);
  // The last exchange of a chain keeps its context's time limit until it
  // is destroyed.
  void keepUntilDone(CancelFunc release) { releaseCtx_ = std::move(release); }

  int status() const override { return status_; }

  std::optional<std::string> header(std::string_view name) const override {
    return findHeader(headers_, name);
  }

  Result<std::size_t> read(std::span<char> buf) override;
  Error readEach(const DataFn& onData, const ReadFn& beforeRead) override;

 private:
  using Parser = http::response_parser<http::buffer_body>;

  // A readEach in progress on the loop.
  struct Pump {
    const DataFn& onData;
    const ReadFn& beforeRead;
    std::vector<char> room = std::vector<char>(kReadSize);
    Error err;
    Completion done;
    void finish(Error e) {
      err = std::move(e);
      done.set({});
    }
  };

  // Starts an operation (start receives its completion handler) and waits
  // until it has completed: on the shared loop's thread, or running the
  // exchange's own loop on this thread.
  template <class Start>
  error_code run(Start start) {
    if (loop_) {
      return waitOnLoop(
          [&](Completion& c) { start([&c](error_code ec, const auto&) { c.set(ec); }); });
    }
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

  // TCP to the origin or the proxy, then the proxy's tunnel and TLS as
  // the route needs them.
  Error connect(const Route& route);
  Error openTunnel(const Route& route);
  Error handshake(const Route& route);
  // Reads the next answer's head into a fresh parser, passing over interim
  // (1xx) answers; headOnly: the answer has no body.
  error_code readHead(bool headOnly);
  template <class Buffers>
  error_code write(const Buffers& buffers);
  // The socket's next piece into the buffer; an orderly close at the end of
  // a body that runs to the close ends it, anywhere else it is an error.
  error_code fill();
  // Reads the socket's next piece into room; done(ec, n) on the I/O thread.
  template <class Done>
  void readSome(asio::mutable_buffer room, Done&& done) {
    if (tls_) {
      tls_->async_read_some(room, std::forward<Done>(done));
    } else {
      socket_.async_read_some(room, std::forward<Done>(done));
    }
  }
  // Takes in a read of n bytes that ended with ec: what it means for the
  // answer.
  error_code filled(error_code ec, std::size_t n);
  // Hands what the bytes in hand hold of the body into buf (got bytes).
  error_code takeBody(std::span<char> buf, std::size_t& got);
  // Hands out what is in hand, then reads on, on the loop's thread, until
  // the pump is finished; readFailed: how the read that resumed it ended.
  void pump(Pump& p, error_code readFailed = {});
  // beforeRead, then the next read of the socket.
  void readOn(Pump& p);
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
  // On the thread that runs the exchange's I/O, since the socket is not
  // safe to use from two threads; from elsewhere f is posted there and
  // waited for.
  template <class F>
  void onIoThread(F f) {
    if (!loop_ || io_.get_executor().running_in_this_thread()) {
      f();
      return;
    }
    waitOnLoop([&](Completion& c) {
      f();
      c.set({});
    });
  }
  // Posts work to the loop and waits until it, or what it started, sets the
  // completion. What the work throws is thrown here, on the caller's
  // thread, as when the exchange runs its own loop.
  template <class Work>
  error_code waitOnLoop(Work work) {
    Completion c;
    std::exception_ptr thrown;
    asio::post(io_, [&] {
      try {
        work(c);
      } catch (...) {
        thrown = std::current_exception();
        c.set({});
      }
    });
    c.wait();
    if (thrown) std::rethrow_exception(thrown);
    return c.ec;
  }
  void closeSocket() {
    onIoThread([this] {
      error_code ignored;
      // Cancelling first ends a send that waits for room, under Wine too.
      socket_.cancel(ignored);
      socket_.close(ignored);
    });
  }

  std::string prefix_;  // METHOD "url"
  Context ctx_;
  CancelFunc releaseCtx_;
  std::shared_ptr<Loop> loop_;  // null: the exchange has its own
  // Without a loop, one thread runs it at a time: the caller of send, then
  // of read.
  std::optional<asio::io_context> own_;
  asio::io_context& io_;
  tcp::socket socket_{io_};
  // https: TLS over socket_, which stays the one to close.
  std::optional<ssl::stream<tcp::socket&>> tls_;
  beast::flat_buffer buffer_{kMaxBuffered};
  std::optional<Parser> parser_;
  std::unique_ptr<ContextCallback> watch_;
  std::atomic<bool> aborted_{false};
  Error readError_;
  int status_ = 0;
  std::vector<Header> headers_;
};

Error Exchange::start(const Context& ctx, const HttpRequest& req, const Route& route) {
  if (Error err = checkRequest(req)) return failure(err);
  ctx_ = ctx;
  watch_ = onDone(ctx_, [this] {
    aborted_.store(true);
    asio::post(io_, [this] { closeSocket(); });
  });
  if (aborted_.load()) return failure(ctx_.err());
  if (Error err = connect(route)) return err;

  const std::string head = requestHead(req, route);
  const std::array<asio::const_buffer, 2> request{asio::buffer(head), asio::buffer(req.body)};
  if (error_code ec = write(request)) return failed("send", ec);
  if (error_code ec = readHead(req.method == "HEAD")) return failed("", ec);

  const auto& answer = parser_->get();
  status_ = answer.result_int();
  for (const auto& field : answer) {
    headers_.push_back({std::string(field.name_string()), std::string(field.value())});
  }
  return {};
}

Error Exchange::connect(const Route& route) {
  const std::string& host = route.proxy ? route.proxy->host : route.url.host;
  const std::uint16_t port = route.proxy ? route.proxy->port : route.url.port;
  // An address is used as it is. A name is looked up here, outside the
  // context's reach (the system's resolver cannot be interrupted); the
  // context is checked again once it answered.
  std::vector<tcp::endpoint> endpoints;
  error_code ec;
  if (auto address = asio::ip::make_address(host, ec); !ec) {
    endpoints.emplace_back(address, port);
  } else {
    tcp::resolver resolver(io_);
    auto found = resolver.resolve(host, std::to_string(port), ec);
    if (ec) return failure(wrap("resolve " + host, describe(ec)));
    for (const auto& entry : found) endpoints.push_back(entry.endpoint());
  }
  if (aborted_.load()) return failure(ctx_.err());

  ec = run([&](auto handler) {
    asio::async_connect(
        socket_, endpoints,
        [this, h = std::move(handler)](error_code e, const tcp::endpoint& at) mutable {
          error_code ignored;
          if (!e) socket_.set_option(tcp::no_delay(true), ignored);
          h(e, at);
        });
  });
  if (ec) return failed(route.proxy ? "connect to the proxy" : "connect", ec);
  if (route.proxy && route.url.secure()) {
    if (Error err = openTunnel(route)) return err;
  }
  if (route.url.secure()) return handshake(route);
  return {};
}

Error Exchange::openTunnel(const Route& route) {
  const std::string destination = hostAndPort(route.url.host, route.url.port);
  std::string head = "CONNECT " + destination + " HTTP/1.1\r\nHost: " + destination + "\r\n";
  if (!route.proxy->credentials.empty()) {
    head += "Proxy-Authorization: " + basicCredentials(route.proxy->credentials) + "\r\n";
  }
  head += "\r\n";
  if (error_code ec = write(asio::buffer(head))) return failed("proxy", ec);
  // The answer to a CONNECT has no body: what follows is the tunnel.
  if (error_code ec = readHead(true)) return failed("proxy", ec);
  const int status = parser_->get().result_int();
  if (status / 100 != 2) {
    closeSocket();
    return failure(Error("the proxy refused the tunnel to " + destination + " (status " +
                         std::to_string(status) + ")"));
  }
  if (buffer_.size() > 0) {
    closeSocket();
    return failure(Error("the proxy sent data before the tunnel was open"));
  }
  parser_.reset();
  return {};
}

Error Exchange::handshake(const Route& route) {
  tls_.emplace(socket_, *route.tls);
  SSL* ssl = tls_->native_handle();
  if (Error err = prepareTlsClient(ssl, route.url.host, route.minTls, route.roots)) {
    return failure(wrap("tls set-up", err));
  }
  error_code ec = run([&](auto handler) {
    tls_->async_handshake(ssl::stream_base::client,
                          [h = std::move(handler)](error_code e) mutable { h(e, 0); });
  });
  if (!ec) return {};
  closeSocket();
  if (aborted_.load()) return failure(ctx_.err());
  return failure(wrap("tls handshake", Error(tlsFailure(ssl, describe(ec).message()))));
}

error_code Exchange::readHead(bool headOnly) {
  do {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(boost::none);  // a streamed answer may never end
    parser_->skip(headOnly);
    parser_->eager(true);
    while (!parser_->is_header_done()) {
      error_code ec = parse();
      if (!ec && !parser_->is_header_done()) ec = fill();
      if (ec) return ec;
    }
  } while (parser_->get().result_int() / 100 == 1 && parser_->get().result_int() != 101);
  return {};
}

template <class Buffers>
error_code Exchange::write(const Buffers& buffers) {
  return run([&](auto handler) {
    if (tls_) {
      asio::async_write(*tls_, buffers, std::move(handler));
    } else {
      asio::async_write(socket_, buffers, std::move(handler));
    }
  });
}

error_code Exchange::fill() {
  if (buffer_.size() + kReadSize > buffer_.max_size()) return http::error::buffer_overflow;
  auto room = buffer_.prepare(kReadSize);
  std::size_t got = 0;
  error_code ec = run([&](auto handler) {
    readSome(room, [&, h = std::move(handler)](error_code e, std::size_t n) mutable {
      got = n;
      h(e, n);
    });
  });
  return filled(ec, got);
}

error_code Exchange::filled(error_code ec, std::size_t n) {
  buffer_.commit(n);
  // A server that closes without TLS's close_notify: the parser decides,
  // as for a plain close, whether the answer was whole.
  if (ec == ssl::error::stream_truncated) ec = asio::error::eof;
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

error_code Exchange::parse() {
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

error_code Exchange::takeBody(std::span<char> buf, std::size_t& got) {
  auto& body = parser_->get().body();
  body.data = buf.data();
  body.size = buf.size();
  body.more = true;
  error_code ec = parse();
  got = buf.size() - body.size;
  body.data = nullptr;
  body.size = 0;
  return ec;
}

Result<std::size_t> Exchange::read(std::span<char> buf) {
  if (loop_ && loop_->onOwnThread()) return Unexpected(failure(errOwnThread));
  if (readError_) return Unexpected(readError_);
  if (aborted_.load()) return stop(failed("", {}));
  if (buf.empty() || parser_->is_done()) return std::size_t{0};
  try {
    std::size_t got = 0;
    error_code ec;
    for (;;) {
      ec = takeBody(buf, got);
      if (ec || got > 0 || parser_->is_done()) break;
      ec = fill();
      if (ec) break;
    }
    if (ec) return stop(failed("", ec));
    // Nothing more will be read: the server sees the close at once.
    if (parser_->is_done()) closeSocket();
    return got;
  } catch (const std::exception& e) {
    return stop(failure(Error(e.what())));
  }
}

Error Exchange::readEach(const DataFn& onData, const ReadFn& beforeRead) {
  if (!loop_) return HttpResponse::readEach(onData, beforeRead);
  if (loop_->onOwnThread()) return failure(errOwnThread);
  if (readError_) return readError_;
  Pump p{onData, beforeRead};
  asio::post(io_, [this, &p] { pump(p); });
  p.done.wait();
  return p.err;
}

void Exchange::pump(Pump& p, error_code readFailed) {
  try {
    if (readFailed) return p.finish(stop(failed("", readFailed)).error());
    for (;;) {
      if (aborted_.load()) return p.finish(stop(failed("", {})).error());
      if (parser_->is_done()) {
        // Nothing more will be read: the server sees the close at once.
        closeSocket();
        return p.finish({});
      }
      std::size_t got = 0;
      if (error_code ec = takeBody(p.room, got)) return p.finish(stop(failed("", ec)).error());
      if (got == 0 && !parser_->is_done()) break;
      if (got > 0 && !p.onData(std::string_view(p.room.data(), got))) return p.finish({});
    }
    // Behind whatever else the loop has ready: when answers arrive together,
    // each is handed out before the first of them calls beforeRead, so the
    // relay's first flush sends the lines of all of them at once.
    asio::post(io_, [this, &p] { readOn(p); });
  } catch (const std::exception& e) {
    p.finish(stop(failure(Error(e.what()))).error());
  }
}

void Exchange::readOn(Pump& p) {
  try {
    if (aborted_.load()) return p.finish(stop(failed("", {})).error());
    if (p.beforeRead) p.beforeRead();
    if (buffer_.size() + kReadSize > buffer_.max_size()) {
      return p.finish(stop(failed("", http::error::buffer_overflow)).error());
    }
    readSome(buffer_.prepare(kReadSize),
             [this, &p](error_code ec, std::size_t n) { pump(p, filled(ec, n)); });
  } catch (const std::exception& e) {
    p.finish(stop(failure(Error(e.what()))).error());
  }
}

class BeastHttpClient final : public HttpClient {
 public:
  // full: https, proxies and redirects as the options say; otherwise plain
  // http only, and a 3xx is the answer.
  BeastHttpClient(const HttpClientOptions& options, bool full)
      : options_(options),
        full_(full),
        // Read once: a client's requests all follow the same settings.
        proxies_(full && options.proxyFromEnvironment ? proxyVariablesFromEnvironment()
                                                      : ProxyVariables{}) {}

  Result<std::unique_ptr<HttpResponse>> send(const Context& ctx, HttpRequest req) override {
    std::string prefix = req.method + " " + quote(req.url);
    // Asio's, Beast's and OpenSSL's own exceptions (allocation, buffer
    // limits) stop here.
    try {
      return chain(ctx, std::move(req), prefix);
    } catch (const std::exception& e) {
      return Unexpected(wrap(prefix, Error(e.what())));
    }
  }

 private:
  Result<std::unique_ptr<HttpResponse>> chain(const Context& parent, HttpRequest req,
                                              const std::string& prefix) {
    Context ctx = parent;
    CancelFunc release;
    if (options_.timeout > Duration(0)) {
      auto [limited, cancel] = withTimeout(parent, options_.timeout);
      ctx = limited;
      release = cancel;
    }
    ScopeExit releaseOnFailure([&] {
      if (release) release();
    });
    // The exchange that ends the chain keeps its time limit until it is
    // destroyed.
    Exchange* last = nullptr;
    auto sendOne = [&](const HttpRequest& hop,
                       const Url& url) -> Result<std::unique_ptr<HttpResponse>> {
      if (url.scheme != "http" && !(full_ && url.scheme == "https")) {
        return Unexpected(
            wrap(prefix, Error(full_ ? "not an http or https URL"
                                     : "not an http URL (this client speaks plain http)")));
      }
      if (url.secure()) {
        if (Error err = readyTls()) return Unexpected(wrap(prefix, err));
      }
      std::optional<ProxyEndpoint> proxy;
      if (auto choice = proxyFor(proxies_, url.scheme, url.host)) {
        auto endpoint = proxyEndpoint(*choice, kCurlProxyPort);
        if (!endpoint) return Unexpected(wrap(prefix, endpoint.error()));
        proxy = std::move(*endpoint);
      }
      // tls_ is read only after readyTls, which another thread may be running.
      Route route{url, proxy ? &*proxy : nullptr, url.secure() ? &*tls_ : nullptr,
                  options_.roots.get(), options_.minTls};
      std::shared_ptr<Loop> loop = full_ ? nullptr : this->loop();
      if (loop && loop->onOwnThread()) return Unexpected(wrap(prefix, errOwnThread));
      auto exchange = std::make_unique<Exchange>(prefix, std::move(loop));
      if (Error err = exchange->start(ctx, hop, route)) return Unexpected(err);
      last = exchange.get();
      return std::unique_ptr<HttpResponse>(std::move(exchange));
    };
    auto answer =
        sendFollowingRedirects(std::move(req), full_ ? options_.maxRedirects : 0, prefix, sendOne);
    if (answer) {
      releaseOnFailure.release();
      last->keepUntilDone(std::move(release));
    }
    return answer;
  }

  HttpClientOptions options_;
  bool full_;
  ProxyVariables proxies_;
  // Made at the first https request: an agent that idles between token
  // refreshes holds no TLS state for them.
  Error readyTls() {
    std::call_once(tlsOnce_, [this] {
      tls_.emplace(ssl::context::tls_client);
      // The server's chain is judged by checkChain against options_.roots
      // (null: the system's), as every connection's.
      useChainCheck(tls_->native_handle());
    });
    return {};
  }

  // The plain client's event loop, started at its first request.
  std::shared_ptr<Loop> loop() {
    std::call_once(loopOnce_, [this] { loop_ = std::make_shared<Loop>(); });
    return loop_;
  }

  std::once_flag loopOnce_;
  std::shared_ptr<Loop> loop_;
  std::once_flag tlsOnce_;
  std::optional<ssl::context> tls_;  // set once by readyTls, then only read
};

}  // namespace

std::unique_ptr<HttpClient> newPlainHttpClient(const HttpClientOptions& options) {
  return std::make_unique<BeastHttpClient>(options, false);
}

std::unique_ptr<HttpClient> newBeastHttpClient(const HttpClientOptions& options) {
  return std::make_unique<BeastHttpClient>(options, true);
}

}  // namespace tw::net
