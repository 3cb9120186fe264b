// WebSocket client on Boost.Beast, over plain TCP (ws) or OpenSSL (wss), the
// same on every platform: OpenSSL enforces the TLS floor itself, which
// SChannel cannot do for TLS 1.3 before Windows 11.
//
// Threads. Each connection has an io_context and one thread of its own that
// runs it; the stream's executor is a strand on it, so the stream is only
// ever touched by one handler at a time, whichever thread runs it. Beast
// allows one read and one write in flight together, and a close beside
// them; everything the callers start is posted into the strand.
//
// A blocking call could simply wait for the loop thread to finish its
// operation, but then every frame written costs two thread wake-ups (the
// loop thread sleeping in epoll, then the writer), which dominates the cost
// of a 100-byte frame. A synchronous Beast write on the caller's thread is
// not an option either: it would touch the stream's state while the
// loop thread runs the pending read (pongs and closes write from inside
// the read), and OpenSSL's SSL object must not be used from two threads
// at once. So the writer helps run the io_context: after posting its
// write into the strand it polls the loop (poll_one never blocks), which
// normally runs the write to completion on the writer's own thread, one
// send() and no wake-up wait. Only when the socket cannot take the frame
// (the peer reads slowly) does the writer sleep until the loop thread has
// finished it. The strand keeps this as safe as a single loop thread.
//
// Frames that are ready together leave in one send. A writer that knows
// another message follows at once (writeText with more) only queues its
// message; the next write without more takes the whole queue into the
// strand in one post, where Beast frames each message into the cork layer
// below it (below TLS for wss), which collects the bytes and sends them in
// one piece when the batch is done. At full speed a request's lines arrive
// dozens at a time from one read of Ollama's answer, so this saves a
// system call and a strand hand-off per line; a lone frame costs what it
// always did.
//
// Prompt cancel: a context that ends while a call waits closes the TCP
// socket from inside the strand; every pending operation then completes at
// once with an error, and only closing is safe afterwards anyway.
//
// Closing after an error the agent found (a message over the read limit,
// data it cannot use) lingers, as servers do: the close frame goes out,
// nothing more is written, and what the peer still sends is read and
// discarded until its close frame arrives, for at most kLingerTime and
// kLingerBytes. Closing the socket with unread data would make the kernel
// reset the connection, and the peer would never see the close status.

#include "net/websocket.hpp"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/rate_policy.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/text.hpp"
#include "net/rootstore.hpp"
#include "net/url.hpp"

namespace tw::net {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr std::size_t kLingerBytes = 16 * 1024 * 1024;

// The TCP stream's rate policy: no limit while the connection is in use;
// once it is closing, a budget for what is still read and discarded. A
// stream whose budget is spent reads nothing more (Beast then waits for the
// next rate tick, and the linger's time limit ends the wait).
class DrainBudget {
 public:
  static constexpr std::size_t kUnlimited = std::numeric_limits<std::size_t>::max();
  void limitTo(std::size_t bytes) noexcept { left_ = bytes; }

 private:
  friend beast::rate_policy_access;
  std::size_t available_read_bytes() const noexcept { return left_; }
  std::size_t available_write_bytes() const noexcept { return kUnlimited; }
  void transfer_read_bytes(std::size_t n) noexcept {
    if (left_ != kUnlimited) left_ -= std::min(n, left_);
  }
  void transfer_write_bytes(std::size_t) noexcept {}
  void on_timer() noexcept {}

  std::size_t left_ = kUnlimited;
};

using TcpStream = beast::basic_stream<tcp, asio::any_io_executor, DrainBudget>;

// The layer under the WebSocket (under TLS for wss) that lets a batch of
// frames leave in one send. Whatever the layers above write is appended to
// a buffer and completes at once; the buffer is sent when the batch ends
// (uncork), or at once outside a batch, one send at a time and in order.
// Used on the strand only.
template <class Next>
class CorkStream {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;
  // What TLS looks for below it.
  using lowest_layer_type = typename Next::socket_type;

  template <class Arg>
    requires(!std::is_same_v<std::decay_t<Arg>, CorkStream>)
  explicit CorkStream(Arg&& arg) : next_(std::forward<Arg>(arg)) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }
  lowest_layer_type& lowest_layer() noexcept { return next_.socket(); }
  const lowest_layer_type& lowest_layer() const noexcept { return next_.socket(); }

  template <class Buffers, class Handler>
  auto async_read_some(const Buffers& buffers, Handler&& handler) {
    return next_.async_read_some(buffers, std::forward<Handler>(handler));
  }

  template <class Buffers, class Handler>
  auto async_write_some(const Buffers& buffers, Handler&& handler) {
    return asio::async_initiate<Handler, void(error_code, std::size_t)>(
        [this](auto h, const Buffers& b) {
          error_code ec = failed_;
          std::size_t n = 0;
          if (!ec) {
            for (auto piece : beast::buffers_range_ref(b)) {
              pending_.append(static_cast<const char*>(piece.data()), piece.size());
              n += piece.size();
            }
            appended_ += n;
            if (!corked_) startSend();
          }
          asio::post(get_executor(), beast::bind_front_handler(std::move(h), ec, n));
        },
        handler, buffers);
  }

  // Holds what is written until uncork.
  void cork() noexcept { corked_ = true; }
  void uncork() {
    corked_ = false;
    startSend();
  }

  // Runs done (on the strand) once everything written so far is sent, or
  // with the error that stopped the sending.
  void whenSent(std::function<void(error_code)> done) {
    if (failed_ || sent_ >= appended_) {
      asio::post(get_executor(), [done = std::move(done), ec = failed_] { done(ec); });
      return;
    }
    waiters_.push_back({appended_, std::move(done)});
  }

 private:
  struct Waiter {
    std::uint64_t until;
    std::function<void(error_code)> done;
  };

  void startSend() {
    if (sending_ || pending_.empty() || failed_) return;
    sending_ = true;
    inflight_.swap(pending_);
    asio::async_write(next_, asio::buffer(inflight_), [this](error_code ec, std::size_t n) {
      sending_ = false;
      sent_ += n;
      inflight_.clear();
      if (ec) {
        failed_ = ec;
        pending_.clear();
      }
      std::vector<Waiter> ready;
      std::erase_if(waiters_, [&](Waiter& w) {
        if (!failed_ && w.until > sent_) return false;
        ready.push_back(std::move(w));
        return true;
      });
      if (!corked_) startSend();
      for (auto& w : ready) w.done(failed_);
    });
  }

  Next next_;
  std::string pending_;   // written, not yet handed to the socket
  std::string inflight_;  // being sent
  std::uint64_t appended_ = 0, sent_ = 0;
  bool corked_ = false;
  bool sending_ = false;
  error_code failed_;
  std::vector<Waiter> waiters_;
};

// Closing a plain connection's WebSocket tears down the stream below the
// cork layer.
template <class Next, class Handler>
void async_teardown(beast::role_type role, CorkStream<Next>& s, Handler&& handler) {
  using beast::websocket::async_teardown;
  async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

template <class Next>
void teardown(beast::role_type role, CorkStream<Next>& s, error_code& ec) {
  using beast::websocket::teardown;
  teardown(role, s.next_layer(), ec);
}

using PlainStream = CorkStream<TcpStream>;
using TlsStream = ssl::stream<CorkStream<TcpStream>>;

// A batch of messages that waits for its writer to send it; more than this
// is sent without waiting for the writer's last message.
constexpr std::size_t kMaxQueued = 256 * 1024;

// A one-shot completion flag that a blocked caller waits on. Not
// std::atomic's wait: GCC 12 implements it on MinGW with a shared table of
// waiters that can miss a wake-up, and the caller then sleeps for good (a
// read or write that never returned under Wine).
struct Completion {
  std::atomic<bool> done{false};
  error_code ec;
  std::mutex mu;
  std::condition_variable cv;

  // Notifies while holding the lock: the waiter owns this object and may
  // destroy it as soon as it sees done, so nothing here may touch it after
  // the lock is released.
  void set(error_code e) {
    std::lock_guard lock(mu);
    ec = e;
    done.store(true, std::memory_order_release);
    cv.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done.load(std::memory_order_acquire); });
  }
};

bool isIpLiteral(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

std::string tlsFailure(SSL* ssl, const error_code& ec) {
  std::string text = ec.message();
  if (ssl) {
    long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) text += ": " + std::string(X509_verify_cert_error_string(verify));
  }
  return text;
}

template <class Next>
class BeastWebSocket final : public WebSocket {
  static constexpr bool kTls = std::is_same_v<Next, TlsStream>;

 public:
  // For wss the TLS context is filled by the caller before dialling.
  BeastWebSocket()
      : strand_(asio::make_strand(ioc_)),
        work_(ioc_.get_executor()),
        resolver_(strand_),
        timer_(strand_),
        ws_(makeWs()) {
    auto finished = std::make_shared<std::promise<void>>();
    finished_ = finished->get_future();
    thread_ = std::thread([this, finished] {
      ioc_.run();
      finished->set_value();
    });
  }

  ~BeastWebSocket() override {
    closeNow();
    work_.reset();
    // Closing the socket completes every pending operation, and a lingering
    // close ends within its limit; the loop then runs out of work. The
    // limit here only guards against a stuck handler.
    if (finished_.wait_for(kLingerTime + std::chrono::seconds(1)) != std::future_status::ready) {
      ioc_.stop();
    }
    thread_.join();
  }

  ssl::context& tlsContext() { return tls_; }

  Error dial(const Context& ctx, const Url& url, TlsVersion minTls, X509_STORE* anchors) {
    if (ctx.done()) return ctx.err();
    Completion c;
    std::string stage;
    http::response<http::string_body> answer;
    auto watch = onDone(ctx, [this] { abort(Error("dial canceled")); });
    auto fail = [&](std::string_view at, error_code ec) {
      stage = at;
      c.set(ec);
    };
    asio::post(strand_, [&] {
      resolver_.async_resolve(
          url.host, std::to_string(url.port),
          [&](error_code ec, const tcp::resolver::results_type& results) {
            if (ec) return fail("resolve " + url.host, ec);
            beast::get_lowest_layer(ws_).async_connect(
                results, [&](error_code ec, const tcp::endpoint&) {
                  if (ec) return fail("connect", ec);
                  error_code ignored;
                  beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true), ignored);
                  if constexpr (kTls) {
                    SSL* ssl = ws_.next_layer().native_handle();
                    // On the connection itself: it took its settings from the
                    // context when it was made, before the options were known.
                    SSL_set_min_proto_version(
                        ssl, minTls == TlsVersion::tls13 ? TLS1_3_VERSION : TLS1_2_VERSION);
                    if (anchors && !SSL_set1_verify_cert_store(ssl, anchors)) {
                      return fail("tls set-up", asio::error::no_memory);
                    }
                    if (!isIpLiteral(url.host)) SSL_set_tlsext_host_name(ssl, url.host.c_str());
                    ws_.next_layer().set_verify_mode(ssl::verify_peer);
                    ws_.next_layer().set_verify_callback(ssl::host_name_verification(url.host));
                    ws_.next_layer().async_handshake(ssl::stream_base::client, [&](error_code ec) {
                      if (ec) return fail("tls handshake", ec);
                      upgrade(url, answer, stage, c);
                    });
                  } else {
                    upgrade(url, answer, stage, c);
                  }
                });
          });
    });
    c.wait();
    watch.reset();
    if (ctx.done()) return ctx.err();
    if (!c.ec) return {};
    std::string cause = c.ec.message();
    if constexpr (kTls) {
      if (stage == "tls handshake") cause = tlsFailure(ws_.next_layer().native_handle(), c.ec);
    }
    if (c.ec == websocket::error::upgrade_declined) {
      cause += " (status " + std::to_string(answer.result_int()) + ")";
    }
    return Error(stage + ": " + cause);
  }

  void setReadLimit(std::size_t limit) override { readLimit_.store(limit); }

  Result<WsMessage> read(const Context& ctx) override {
    std::lock_guard one(readMu_);
    if (Error err = unusable(ctx, "websocket read")) return Unexpected(err);
    Completion c;
    Read r{c, readLimit_.load()};
    auto watch = onDone(ctx, [this] { abort(Error("read canceled")); });
    asio::post(strand_, [this, &r] { readPart(r); });
    c.wait();
    watch.reset();
    if (c.ec) return Unexpected(failure(ctx, "websocket read", c.ec, r.peer));
    // The loop is done with the buffer until the next read starts.
    WsMessage msg;
    msg.binary = r.binary;
    auto data = readBuf_.data();
    msg.data.assign(static_cast<const char*>(data.data()), data.size());
    readBuf_.consume(readBuf_.size());
    return msg;
  }

  Error writeText(const Context& ctx, std::string_view data, bool more) override {
    std::lock_guard one(writeMu_);
    if (Error err = unusable(ctx, "websocket write")) return err;
    queue_.emplace_back(data);
    queuedBytes_ += data.size();
    if (more && queuedBytes_ < kMaxQueued) return {};
    return sendQueued(ctx);
  }

  Error flush(const Context& ctx) override {
    std::lock_guard one(writeMu_);
    if (queue_.empty()) return {};
    if (Error err = unusable(ctx, "websocket write")) return err;
    return sendQueued(ctx);
  }
  void closeNow() override { abort(Error("connection closed")); }

  // Sends the queued messages as one batch; writeMu_ is held.
  Error sendQueued(const Context& ctx) {
    std::vector<std::string> batch;
    batch.swap(queue_);
    queuedBytes_ = 0;
    Completion c;
    auto watch = onDone(ctx, [this] { abort(Error("a write did not finish in time")); });
    asio::post(strand_, [this, &c, &batch] {
      cork().cork();
      writeBatch(batch, 0, c);
    });
    // Run the write here if the loop thread has not taken it (see the top
    // of this file); stop helping as soon as there is nothing ready to run.
    bool helped = false;
    while (!c.done.load(std::memory_order_acquire) && ioc_.poll_one() > 0) helped = true;
    // Handlers this thread queued while it ran (the read's, when it
    // completed meanwhile) wake nobody: the loop thread may sleep in epoll
    // until the next socket event. Run them here.
    if (helped) ioc_.poll();
    c.wait();
    watch.reset();
    if (c.ec) {
      Error err = failure(ctx, "websocket write", c.ec, {});
      // A write that ended half-way leaves the stream unusable.
      abort(Error("a write failed"));
      return err;
    }
    return {};
  }

  void closeWith(int status, std::string_view reason) override {
    {
      std::lock_guard lock(mu_);
      if (closedBy_) return;
      closedBy_ = Error("connection closed");
    }
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    asio::post(strand_, [this, done, status, why = std::string(reason)] {
      linger(status, why, [done] { done->set_value(); });
    });
    finished.wait_for(kLingerTime + std::chrono::seconds(1));
  }

 private:
  // One read in progress: where its outcome goes, and the limit it was
  // started with.
  struct Read {
    Completion& c;
    std::size_t limit;
    bool binary = false;
    websocket::close_reason peer;
  };

  Next makeNext() {
    if constexpr (kTls) {
      return Next(CorkStream<TcpStream>(strand_), tls_);
    } else {
      return Next(strand_);
    }
  }
  websocket::stream<Next> makeWs() {
    websocket::stream<Next> ws(makeNext());
    ws.auto_fragment(false);
    ws.write_buffer_bytes(64 * 1024);
    return ws;
  }

  CorkStream<TcpStream>& cork() {
    if constexpr (kTls) {
      return ws_.next_layer().next_layer();
    } else {
      return ws_.next_layer();
    }
  }

  // On the strand: frames the batch's messages one after another into the
  // corked layer, then lets it send them all and waits for that.
  void writeBatch(std::vector<std::string>& batch, std::size_t i, Completion& c) {
    if (i == batch.size()) {
      cork().uncork();
      cork().whenSent([&c](error_code ec) { c.set(ec); });
      return;
    }
    ws_.text(true);
    ws_.async_write(asio::buffer(batch[i]), [this, &batch, i, &c](error_code ec, std::size_t) {
      if (ec) {
        cork().uncork();
        return c.set(ec);
      }
      writeBatch(batch, i + 1, c);
    });
  }

  void upgrade(const Url& url, http::response<http::string_body>& answer, std::string& stage,
               Completion& c) {
    stage = "websocket handshake";
    ws_.async_handshake(answer, url.hostHeader(), url.target, [this, &c](error_code ec) {
      // Beast's own closes (a protocol error it found in a frame) wait for
      // the peer this long at most; the stock setting waits for ever.
      websocket::stream_base::timeout limits{};
      limits.handshake_timeout = kLingerTime;
      limits.idle_timeout = websocket::stream_base::none();
      limits.keep_alive_pings = false;
      ws_.set_option(limits);
      c.set(ec);
    });
  }

  // Reads the message piece by piece, so that one over the limit is caught
  // before it is all in: one byte past the limit tells. The limit is the
  // agent's own rather than Beast's, whose closing on an oversize message
  // drops the connection with the rest of the message unread.
  void readPart(Read& r) {
    std::size_t room = r.limit - std::min(r.limit, readBuf_.size()) + 1;
    ws_.async_read_some(readBuf_, room, [this, &r](error_code ec, std::size_t) {
      if (ec) {
        if (ec == websocket::error::closed) r.peer = ws_.reason();
        return r.c.set(ec);
      }
      if (readBuf_.size() > r.limit) {
        {
          std::lock_guard lock(mu_);
          if (!closedBy_) {
            closedBy_ =
                Error("message exceeds the read limit of " + std::to_string(r.limit) + " bytes");
          }
        }
        readBuf_.consume(readBuf_.size());
        linger(kCloseMessageTooBig, "", [] {});
        return r.c.set(websocket::error::message_too_big);
      }
      if (!ws_.is_message_done()) return readPart(r);
      r.binary = ws_.got_binary();
      r.c.set({});
    });
  }

  // On the strand: the close frame with the status, then reading and
  // discarding until the peer's close frame, within the linger's limits;
  // then the socket is closed and done runs.
  template <class Done>
  void linger(int status, const std::string& reason, Done done) {
    if (lingering_ || socketClosed_) return done();
    lingering_ = true;
    beast::get_lowest_layer(ws_).rate_policy().limitTo(kLingerBytes);
    timer_.expires_after(kLingerTime);
    timer_.async_wait([this](error_code ec) {
      if (!ec) closeSocket();
    });
    ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(status), reason),
                    [this, done](error_code) {
                      timer_.cancel();
                      closeSocket();
                      done();
                    });
  }

  // Marks the connection closed for the reason given and closes the socket
  // inside the strand, unless a lingering close is under way, which ends by
  // itself within its limits; the first reason wins.
  void abort(Error why) {
    {
      std::lock_guard lock(mu_);
      if (!closedBy_) closedBy_ = std::move(why);
    }
    asio::post(strand_, [this] {
      if (lingering_) return;
      resolver_.cancel();
      timer_.cancel();
      closeSocket();
    });
  }

  void closeSocket() {
    socketClosed_ = true;
    // Closing a socket completes its pending operations on Windows, but
    // under Wine a send waiting for room in a full socket buffer goes on
    // waiting: cancelling first ends it everywhere. The stream's close also
    // ends a read held back by the drain budget.
    auto& tcp = beast::get_lowest_layer(ws_);
    tcp.cancel();
    tcp.close();
  }

  Error unusable(const Context& ctx, std::string_view op) {
    if (ctx.done()) return wrap(op, ctx.err());
    std::lock_guard lock(mu_);
    if (closedBy_) return wrap(op, closedBy_);
    return {};
  }

  Error failure(const Context& ctx, std::string_view op, const error_code& ec,
                const websocket::close_reason& peer) {
    if (ctx.done()) return wrap(op, ctx.err());
    {
      std::lock_guard lock(mu_);
      if (closedBy_) return wrap(op, closedBy_);
    }
    if (ec == websocket::error::closed) {
      // Beast has answered the peer's close frame already.
      const auto& r = peer;
      std::string text = "closed by the peer with status " + std::to_string(r.code);
      if (!r.reason.empty())
        text += " " + quote(std::string_view(r.reason.data(), r.reason.size()));
      return wrap(op, Error(text, ErrorDomain::wsClose, r.code));
    }
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
      return wrap(op, Error("the peer closed the connection without a close frame"));
    }
    return wrap(op, Error(ec.message()));
  }

  // One thread runs the loop, and a writer that helps only polls it; the
  // hint lets a handler queued by the running thread stay with it instead
  // of waking the loop thread, which saves a wake-up per frame written.
  asio::io_context ioc_{1};
  asio::strand<asio::io_context::executor_type> strand_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  ssl::context tls_{ssl::context::tls_client};
  tcp::resolver resolver_;
  asio::steady_timer timer_;
  websocket::stream<Next> ws_;
  beast::flat_buffer readBuf_;
  std::atomic<std::size_t> readLimit_{16 * 1024 * 1024};
  std::mutex readMu_, writeMu_;
  std::vector<std::string> queue_;  // under writeMu_: messages waiting for their batch
  std::size_t queuedBytes_ = 0;
  std::mutex mu_;
  Error closedBy_;  // why the connection is no longer usable
  // Strand only.
  bool lingering_ = false;
  bool socketClosed_ = false;
  std::future<void> finished_;
  std::thread thread_;
};

template <class Next>
Result<std::unique_ptr<WebSocket>> dialWith(const Context& ctx, const Url& url,
                                            const WebSocketDialOptions& options) {
  auto ws = std::make_unique<BeastWebSocket<Next>>();
  X509_STORE* anchors = nullptr;
  if constexpr (std::is_same_v<Next, TlsStream>) {
    if (options.roots) {
      anchors = options.roots->anchors();
    } else {
      error_code ec;
      ws->tlsContext().set_default_verify_paths(ec);
      if (ec) return Unexpected(Error("loading the default trust anchors: " + ec.message()));
    }
  }
  if (Error err = ws->dial(ctx, url, options.minTls, anchors)) return Unexpected(err);
  return std::unique_ptr<WebSocket>(std::move(ws));
}

}  // namespace

Result<std::unique_ptr<WebSocket>> dialWebSocket(const Context& ctx, std::string_view url,
                                                 const WebSocketDialOptions& options) {
  std::string prefix = "dial " + quote(url);
  auto parsed = parseUrl(url);
  if (!parsed) return Unexpected(wrap(prefix, parsed.error()));
  if (parsed->scheme != "ws" && parsed->scheme != "wss") {
    return Unexpected(wrap(prefix, Error("not a ws or wss URL")));
  }
  // Beast's own exceptions (allocation, OpenSSL set-up) stop here.
  try {
    auto ws = parsed->secure() ? dialWith<TlsStream>(ctx, *parsed, options)
                               : dialWith<PlainStream>(ctx, *parsed, options);
    if (!ws) return Unexpected(wrap(prefix, ws.error()));
    return ws;
  } catch (const std::exception& e) {
    return Unexpected(wrap(prefix, Error(e.what())));
  }
}

}  // namespace tw::net
