// WebSocket client on Boost.Beast, over plain TCP (ws) or OpenSSL (wss), the
// same on every platform: OpenSSL enforces the TLS floor itself, which
// SChannel cannot do for TLS 1.3 before Windows 11.
//
// Threads. Each connection has an io_context and one thread of its own that
// runs it; reads, the dial, closes and Beast's own replies (pongs, the
// close handshake) run there, as handlers on a strand. Every handler of the
// connection runs holding the connection's I/O lock (IoLock, through the
// LockedExecutor every object of the connection is bound to), so the
// stream's state, OpenSSL's SSL object included, is only ever touched by one
// thread at a time.
//
// Writes do not go through the loop. A writer takes the I/O lock itself and
// frames its messages with Beast's synchronous write into the cork layer
// below the WebSocket (below TLS for wss), which then sends them with one
// non-blocking send() on the writer's own thread. A write that finds the
// connection idle so costs one system call and no hand-off: posting it to
// the loop would wake the loop thread (an eventfd write and a thread
// switch), and whenever that thread won the race for the handler the writer
// waited for it, which made the tail of a streamed answer's latency. Only
// when the socket cannot take everything (the peer reads slowly) does the
// rest go out as an asynchronous send that the loop thread finishes, and
// the writer waits for it. A pending read never conflicts with a write
// taking the lock: while it waits for data it is not running, the reactor
// fills only its own buffer, and its handlers take the lock before they
// touch the stream.
//
// Frames that are ready together leave in one send. A writer that knows
// another message follows at once (writeText with more) only queues its
// message; the next write without more frames the whole queue into the
// cork layer, which sends it in one piece. At full speed a request's lines
// arrive dozens at a time from one read of Ollama's answer, so this saves
// a system call per line; a lone frame costs what it always did.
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
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/scope.hpp"
#include "base/text.hpp"
#include "net/cert_check.hpp"
#include "net/internal/completion.hpp"
#include "net/internal/dial_steps.hpp"
#include "net/internal/keepalive.hpp"
#include "net/rootstore.hpp"
#include "net/server_clock.hpp"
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

// The lock that makes one connection's stream single-threaded: held by
// every handler of the connection and by a writer using the stream from its
// own thread. Taking it again on a thread that holds it (a handler that
// dispatches another inline) is a no-op.
class IoLock {
 public:
  class Guard {
   public:
    explicit Guard(IoLock& l) : lock_(l), outer_(held) {
      if (outer_ == &lock_) return;
      lock_.mu_.lock();
      held = &lock_;
    }
    ~Guard() {
      if (outer_ == &lock_) return;
      held = outer_;
      lock_.mu_.unlock();
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    IoLock& lock_;
    IoLock* outer_;
  };

 private:
  std::mutex mu_;
  static thread_local IoLock* held;
};
thread_local IoLock* IoLock::held = nullptr;

// An executor that runs each function on the connection's strand while
// holding its I/O lock. Everything else (blocking, work tracking, the
// context) is the strand's.
class LockedExecutor {
 public:
  LockedExecutor(asio::any_io_executor inner, IoLock* lock)
      : inner_(std::move(inner)), lock_(lock) {}

  template <class F>
  void execute(F&& f) const {
    inner_.execute([lock = lock_, f = std::forward<F>(f)]() mutable {
      IoLock::Guard hold(*lock);
      std::move(f)();
    });
  }

  template <class Property>
    requires asio::can_query<const asio::any_io_executor&, const Property&>::value
  decltype(auto) query(const Property& p) const {
    return asio::query(inner_, p);
  }
  template <class Property>
    requires asio::can_require<const asio::any_io_executor&, const Property&>::value
  LockedExecutor require(const Property& p) const {
    return LockedExecutor(asio::require(inner_, p), lock_);
  }
  template <class Property>
    requires asio::can_prefer<const asio::any_io_executor&, const Property&>::value
  LockedExecutor prefer(const Property& p) const {
    return LockedExecutor(asio::prefer(inner_, p), lock_);
  }

  bool operator==(const LockedExecutor& o) const noexcept {
    return inner_ == o.inner_ && lock_ == o.lock_;
  }
  bool operator!=(const LockedExecutor& o) const noexcept { return !(*this == o); }

 private:
  asio::any_io_executor inner_;
  IoLock* lock_;
};

using TcpStream = beast::basic_stream<tcp, asio::any_io_executor, DrainBudget>;

// The layer under the WebSocket (under TLS for wss) that lets a batch of
// frames leave in one send. Whatever the layers above write is appended to
// a buffer and completes at once; the buffer is sent when the batch ends
// (uncork), or at once outside a batch, one send at a time and in order.
// Synchronous writes (a writer's, see the top of this file) send from the
// caller's thread without blocking, and leave what the socket cannot take
// to an asynchronous send. Used only under the connection's I/O lock.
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

  // Nothing reads synchronously: reading is the loop's. (TLS would ask only
  // to renegotiate, which TLS 1.3 does not do in a write.)
  template <class Buffers>
  std::size_t read_some(const Buffers&, error_code& ec) {
    ec = asio::error::operation_not_supported;
    return 0;
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Takes all of buffers; sends at once (see sendNow) unless corked.
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, error_code& ec) {
    ec = failed_;
    if (ec) return 0;
    std::size_t n = append(buffers);
    if (!corked_) sendNow();
    ec = failed_;
    return n;
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    error_code ec;
    std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class Buffers, class Handler>
  auto async_write_some(const Buffers& buffers, Handler&& handler) {
    return asio::async_initiate<Handler, void(error_code, std::size_t)>(
        [this](auto h, const Buffers& b) {
          error_code ec = failed_;
          std::size_t n = 0;
          if (!ec) {
            n = append(b);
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
  // The same from a writer's thread: what waits goes out with a send on
  // this thread, as far as the socket takes it.
  void uncorkNow() {
    corked_ = false;
    sendNow();
  }
  // Everything written so far has reached the socket, or sending failed.
  bool allSent() const noexcept { return failed_ || sent_ >= appended_; }
  error_code failure() const noexcept { return failed_; }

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

  template <class Buffers>
  std::size_t append(const Buffers& buffers) {
    std::size_t n = 0;
    for (auto piece : beast::buffers_range_ref(buffers)) {
      pending_.append(static_cast<const char*>(piece.data()), piece.size());
      n += piece.size();
    }
    appended_ += n;
    return n;
  }

  // One non-blocking send of what waits, on the caller's thread; what the
  // socket does not take goes on asynchronously. Nothing is sent while an
  // asynchronous send runs: it takes what waits when it is done.
  void sendNow() {
    if (sending_ || pending_.empty() || failed_) return;
    error_code ec;
    std::size_t n = next_.socket().send(asio::buffer(pending_), 0, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      ec = {};
      n = 0;
    }
    if (ec) {
      failed_ = ec;
      pending_.clear();
      notifyWaiters();
      return;
    }
    sent_ += n;
    pending_.erase(0, n);
    if (!pending_.empty()) startSend();
  }

  void notifyWaiters() {
    std::vector<Waiter> ready;
    std::erase_if(waiters_, [&](Waiter& w) {
      if (!failed_ && w.until > sent_) return false;
      ready.push_back(std::move(w));
      return true;
    });
    for (auto& w : ready) w.done(failed_);
  }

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
      if (!corked_) startSend();
      notifyWaiters();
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

template <class Next>
class BeastWebSocket final : public WebSocket {
  static constexpr bool kTls = std::is_same_v<Next, TlsStream>;

 public:
  // For wss the TLS context is filled by the caller before dialling.
  BeastWebSocket()
      : exec_(asio::make_strand(ioc_), &ioLock_),
        work_(ioc_.get_executor()),
        timer_(exec_),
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

  // Each step (resolve, connect, TLS handshake, WebSocket handshake) ends
  // when ctx does: the watch closes the socket, the stream's own timer ends
  // the operations of the last three at ctx's deadline, and the resolve is
  // no longer waited for. When a step completes, the dial looks whether it
  // was cancelled meanwhile and goes no further if so: nothing is opened or
  // sent after a cancel.
  Error dial(const Context& ctx, const Url& url, TlsVersion minTls, const RootStore* roots,
             const std::optional<KeepAlive>& keepAlive) {
    if (ctx.done()) return ctx.err();
    DialState d{url, minTls, roots, keepAlive, ctx.deadline()};
    auto watch = onDone(ctx, [this, &d] {
      abort(Error("dial canceled"));
      std::lock_guard lock(d.resolving->mu);
      if (d.resolving->delivered || d.resolving->abandoned) return;
      d.resolving->abandoned = true;
      d.fail("resolve " + d.url.host, asio::error::operation_aborted);
    });
    if (Error e = startResolve(d)) return e;
    d.c.wait();
    watch.reset();
    {
      // From here on the resolve's thread, if it still runs, touches
      // neither this dial nor the connection.
      std::lock_guard lock(d.resolving->mu);
      d.resolving->abandoned = true;
    }
    if (ctx.done()) return ctx.err();
    if (!d.c.ec) return {};
    // The steps' own limit is the dial's deadline.
    if (d.c.ec == beast::error::timeout) return errDeadlineExceeded;
    std::string cause = d.c.ec.message();
    if constexpr (kTls) {
      if (d.stage == "tls set-up") cause = d.setupFailure.message();
      if (d.stage == "tls handshake") {
        cause = tlsFailure(ws_.next_layer().native_handle(), d.c.ec.message());
      }
    }
    if (d.c.ec == websocket::error::upgrade_declined) {
      cause += " (status " + std::to_string(d.answer.result_int()) + ")";
    }
    return Error(d.stage + ": " + cause);
  }

  void setReadLimit(std::size_t limit) override { readLimit_.store(limit); }
  void setWriteTimeout(Duration limit) override { writeTimeout_.store(limit); }

  std::optional<std::chrono::seconds> serverClockOffset() const override { return clockOffset_; }

  Result<WsMessage> read(const Context& ctx) override {
    std::lock_guard one(readMu_);
    if (Error err = unusable(ctx, "websocket read")) return Unexpected(err);
    Completion c;
    Read r{c, readLimit_.load()};
    auto watch = onDone(ctx, [this] { abort(Error("read canceled")); });
    asio::post(exec_, [this, &r] { readPart(r); });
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

  // Sends the queued messages as one batch; writeMu_ is held. Framed and
  // sent on this thread under the I/O lock (see the top of this file); only
  // what the socket cannot take at once is waited for.
  Error sendQueued(const Context& ctx) {
    std::vector<std::string> batch;
    batch.swap(queue_);
    queuedBytes_ = 0;
    Completion c;
    bool wait = false;
    error_code ec;
    {
      IoLock::Guard hold(ioLock_);
      if (lingering_ || socketClosed_) {
        ec = asio::error::operation_aborted;
      } else {
        cork().cork();
        for (const std::string& message : batch) {
          ws_.text(true);
          ws_.write(asio::buffer(message), ec);
          if (ec) break;
        }
        cork().uncorkNow();
        if (!ec) ec = cork().failure();
        if (!ec && !cork().allSent()) {
          wait = true;
          cork().whenSent([&c](error_code e) { c.set(e); });
        }
      }
    }
    if (wait) {
      // The write's time limit is made only now that it has to wait.
      ContextWithCancel limited{ctx, {}};
      if (const Duration limit = writeTimeout_.load(); limit.count() > 0) {
        limited = withTimeout(ctx, limit);
      }
      ScopeExit release([&] {
        if (limited.cancel) limited.cancel();
      });
      auto watch = onDone(limited.ctx, [this] { abort(Error("a write did not finish in time")); });
      c.wait();
      watch.reset();
      if (c.ec) return writeFailed(limited.ctx, c.ec);
    }
    if (ec) return writeFailed(ctx, ec);
    return {};
  }

  // A write that ended half-way leaves the stream unusable.
  Error writeFailed(const Context& ctx, const error_code& ec) {
    Error err = failure(ctx, "websocket write", ec, {});
    abort(Error("a write failed"));
    return err;
  }

  void closeWith(int status, std::string_view reason) override {
    {
      std::lock_guard lock(mu_);
      if (closedBy_) return;
      closedBy_ = Error("connection closed");
    }
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    asio::post(exec_, [this, done, status, why = std::string(reason)] {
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

  // The hand-over of a resolve's answer from its thread to the dial:
  // whichever comes first under mu wins, the answer (delivered) or the
  // dial's cancel or end (abandoned), and the other then does nothing.
  struct Resolving {
    std::mutex mu;
    bool delivered = false;
    bool abandoned = false;
  };

  // One dial in progress, on the dialling thread's stack: what its steps
  // need and where its outcome goes. One step runs at a time; the last one
  // that runs sets c.
  struct DialState {
    const Url& url;
    TlsVersion minTls;
    const RootStore* roots;
    const std::optional<KeepAlive>& keepAlive;
    std::optional<Clock::time_point> deadline;
    Completion c;
    std::string stage;
    Error setupFailure;
    http::response<http::string_body> answer;
    std::shared_ptr<Resolving> resolving = std::make_shared<Resolving>();

    void fail(std::string_view at, error_code ec) {
      stage = at;
      c.set(ec);
    }
  };

  // The system's resolver runs on a thread of its own that the dial does
  // not wait for once it is cancelled: a name server that never answers
  // holds only that thread, until the system's own limit, and a cancelled
  // dial still ends at once. Its answer reaches the dial on the strand.
  Error startResolve(DialState& d) {
    try {
      std::thread([this, &d, resolving = d.resolving, host = d.url.host,
                   port = std::to_string(d.url.port)] {
        asio::io_context io;
        tcp::resolver resolver(io);
        error_code ec;
        auto results = resolver.resolve(host, port, ec);
        dialStepDone("resolve");
        std::lock_guard lock(resolving->mu);
        if (resolving->abandoned) return;
        resolving->delivered = true;
        asio::post(exec_,
                   [this, &d, ec, results = std::move(results)] { resolved(d, ec, results); });
      }).detach();
    } catch (const std::system_error& e) {
      return Error("resolve " + d.url.host + ": " + e.what());
    }
    return {};
  }

  // The end of one step, on the strand: false, with the dial's outcome set,
  // when the step failed or the dial was cancelled meanwhile.
  bool proceed(DialState& d, std::string_view stage, error_code ec) {
    if (!ec) {
      std::lock_guard lock(mu_);
      if (closedBy_) ec = asio::error::operation_aborted;
    }
    if (ec) d.fail(stage, ec);
    return !ec;
  }

  void resolved(DialState& d, error_code ec, const tcp::resolver::results_type& results) {
    if (!proceed(d, "resolve " + d.url.host, ec)) return;
    auto& tcp = beast::get_lowest_layer(ws_);
    // Counts for each operation of the connect and both handshakes.
    if (d.deadline) tcp.expires_at(*d.deadline);
    tcp.async_connect(results,
                      [this, &d](error_code ec, const tcp::endpoint&) { connected(d, ec); });
  }

  void connected(DialState& d, error_code ec) {
    dialStepDone("connect");
    if (!proceed(d, "connect", ec)) return;
    error_code ignored;
    auto& socket = beast::get_lowest_layer(ws_).socket();
    socket.set_option(tcp::no_delay(true), ignored);
    // A writer's send must never block with the I/O lock held;
    // asynchronous operations are not affected.
    socket.non_blocking(true, ignored);
    // Best effort: a system that refuses an option still carries the
    // connection, and the heartbeat's failed writes end it in the end.
    if (d.keepAlive) {
      (void)applyKeepAlive(static_cast<std::uintptr_t>(socket.native_handle()), *d.keepAlive);
    }
    if constexpr (kTls) {
      d.setupFailure =
          prepareTlsClient(ws_.next_layer().native_handle(), d.url.host, d.minTls, d.roots);
      if (d.setupFailure) return d.fail("tls set-up", asio::error::invalid_argument);
      ws_.next_layer().async_handshake(ssl::stream_base::client, [this, &d](error_code ec) {
        dialStepDone("tls handshake");
        if (!proceed(d, "tls handshake", ec)) return;
        upgrade(d);
      });
    } else {
      upgrade(d);
    }
  }

  static auto makeTlsContext() {
    if constexpr (kTls) {
      ssl::context tls(ssl::context::tls_client);
      // The server's chain is judged by checkChain, as every connection's.
      useChainCheck(tls.native_handle());
      return tls;
    } else {
      return std::monostate{};
    }
  }
  Next makeNext() {
    if constexpr (kTls) {
      return Next(CorkStream<TcpStream>(exec_), tls_);
    } else {
      return Next(exec_);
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

  void upgrade(DialState& d) {
    ws_.async_handshake(d.answer, d.url.hostHeader(), d.url.target, [this, &d](error_code ec) {
      dialStepDone("websocket handshake");
      if (auto date = d.answer.find(http::field::date); date != d.answer.end()) {
        clockOffset_ = clockOffset(date->value(), std::chrono::system_clock::now());
      }
      // The dial's limit ends with the dial: the session's reads and writes
      // have their own.
      beast::get_lowest_layer(ws_).expires_never();
      // Beast's own closes (a protocol error it found in a frame) wait for
      // the peer this long at most; the stock setting waits for ever.
      websocket::stream_base::timeout limits{};
      limits.handshake_timeout = kLingerTime;
      limits.idle_timeout = websocket::stream_base::none();
      limits.keep_alive_pings = false;
      ws_.set_option(limits);
      if (proceed(d, "websocket handshake", ec)) d.c.set({});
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
    asio::post(exec_, [this] {
      if (lingering_) return;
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

  // One thread runs the loop; the hint lets a handler queued by that thread
  // stay with it instead of waking it through the reactor.
  asio::io_context ioc_{1};
  IoLock ioLock_;
  LockedExecutor exec_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  // A plain connection has none: making one loads OpenSSL's ciphers and
  // touches a good part of its library for nothing.
  std::conditional_t<kTls, ssl::context, std::monostate> tls_{makeTlsContext()};
  asio::steady_timer timer_;
  websocket::stream<Next> ws_;
  beast::flat_buffer readBuf_;
  std::atomic<std::size_t> readLimit_{16 * 1024 * 1024};
  std::atomic<Duration> writeTimeout_{Duration(0)};
  // Written once by the dial, before the connection is handed out.
  std::optional<std::chrono::seconds> clockOffset_;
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
  // The anchors are made only while the chain is checked, during the
  // handshake, and freed at once.
  Error err = ws->dial(ctx, url, options.minTls, options.roots.get(), options.keepAlive);
  if (err) return Unexpected(err);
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
