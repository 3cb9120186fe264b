#include "net/websocket.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "base/env.hpp"
#include "net/internal/dial_steps.hpp"
#include "net/rootstore.hpp"
#include "support/http_server.hpp"
#include "support/tls_ws_server.hpp"
#include "support/ws_server.hpp"

namespace tw::net {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using tw::testing::HttpExchange;
using tw::testing::HttpTestServer;
using tw::testing::WsServerConn;
using tw::testing::WsTestServer;

auto elapsedSince(Clock::time_point start) { return Clock::now() - start; }

// A client connected to a fresh server, and the server's side of it.
struct Connected {
  std::unique_ptr<WebSocket> client;
  std::shared_ptr<WsServerConn> server;
};

Connected connect(WsTestServer& server, std::string_view target = "/agent") {
  auto ws = dialWebSocket(Context(), server.url(target));
  EXPECT_TRUE(ws) << ws.error().message();
  if (!ws) return {};
  auto conn = server.accept();
  EXPECT_TRUE(conn) << "the server saw no handshake";
  return {std::move(*ws), conn};
}

TEST(WebSocket, HandshakeAddsNothingOfItsOwn) {
  WsTestServer server;
  auto [client, conn] = connect(server, "/agent?v=1");
  ASSERT_TRUE(client && conn);
  const auto& up = conn->handshake();
  EXPECT_EQ(up.method, "GET");
  EXPECT_EQ(up.target, "/agent?v=1");
  EXPECT_EQ(up.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  for (const char* absent : {"Sec-WebSocket-Protocol", "Sec-WebSocket-Extensions", "Authorization",
                             "Cookie", "Origin"}) {
    EXPECT_FALSE(up.header(absent)) << absent << ": " << up.header(absent).value_or("");
  }
}

TEST(WebSocket, MessagesBothWays) {
  WsTestServer server;
  auto [client, conn] = connect(server);
  ASSERT_TRUE(client && conn);
  const std::string big(1u << 20, 'b');
  const std::string binary("\x00\x01\xff\xfe", 4);

  for (const std::string& text : {std::string("{\"t\":\"hello\"}"), std::string(), big}) {
    ASSERT_FALSE(client->writeText(Context(), text));
    auto got = conn->receive();
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->binary);
    EXPECT_TRUE(got->data == text) << got->data.size() << " bytes instead of " << text.size();
  }

  struct Sent {
    std::string data;
    bool binary;
  };
  for (const Sent& s :
       {Sent{"{\"t\":\"welcome\"}", false}, Sent{binary, true}, Sent{"", false}, Sent{big, true}}) {
    conn->send(s.data, s.binary);
    auto got = client->read(Context());
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->binary, s.binary);
    EXPECT_TRUE(got->data == s.data) << got->data.size() << " bytes instead of " << s.data.size();
  }
}

// Messages written with more wait for the next write without more, or for
// flush, and then all leave in order; a flush with nothing waiting sends
// nothing, and what waits never grows past a bound.
TEST(WebSocket, MessagesThatWaitLeaveTogetherInOrder) {
  WsTestServer server;
  auto [client, conn] = connect(server);
  ASSERT_TRUE(client && conn);
  ASSERT_FALSE(client->flush(Context()));
  const std::string big(100 * 1024, 'x');
  for (int round = 0; round < 2; ++round) {
    ASSERT_FALSE(client->writeText(Context(), "a", true));
    ASSERT_FALSE(client->writeText(Context(), big, true));
    ASSERT_FALSE(client->writeText(Context(), "c", true));
    EXPECT_FALSE(conn->receive(std::chrono::milliseconds(200))) << "sent before its batch ended";
    if (round == 0) {
      ASSERT_FALSE(client->writeText(Context(), "d"));
    } else {
      ASSERT_FALSE(client->flush(Context()));
    }
    std::vector<std::string> want = {"a", big, "c"};
    if (round == 0) want.push_back("d");
    for (const auto& w : want) {
      auto got = conn->receive();
      ASSERT_TRUE(got);
      EXPECT_TRUE(got->data == w) << got->data.size() << " bytes instead of " << w.size();
    }
  }
  // A megabyte waits for nobody.
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(client->writeText(Context(), std::string(256 * 1024, 'm'), true));
  for (int i = 0; i < 4; ++i) {
    auto got = conn->receive();
    ASSERT_TRUE(got) << "message " << i << " still waits";
    EXPECT_EQ(got->data.size(), 256u * 1024);
  }
}

// One thread reads while another writes, as the session's read loop and its
// request tasks do.
TEST(WebSocket, ReadAndWriteRunTogether) {
  constexpr int kCount = 2000;
  WsTestServer server;
  auto [client, conn] = connect(server);
  ASSERT_TRUE(client && conn);
  std::jthread reader([&, c = client.get()] {
    for (int i = 0; i < kCount; ++i) {
      auto m = c->read(Context());
      ASSERT_TRUE(m) << m.error().message();
      ASSERT_EQ(m->data, "down " + std::to_string(i));
    }
  });
  for (int i = 0; i < kCount; ++i) conn->send("down " + std::to_string(i));
  for (int i = 0; i < kCount; ++i) {
    ASSERT_FALSE(client->writeText(Context(), "up " + std::to_string(i)));
  }
  reader.join();
  for (int i = 0; i < kCount; ++i) {
    auto m = conn->receive();
    ASSERT_TRUE(m);
    ASSERT_EQ(m->data, "up " + std::to_string(i));
  }
}

// A message over the limit ends the read and closes the connection with
// 1009, lingering: the rest of the message is read and thrown away until
// the peer's close frame, so that the peer gets the status rather than a
// connection reset that would hide it.
TEST(WebSocket, OversizeMessageClosesWith1009) {
  for (std::size_t size : {std::size_t{4096}, std::size_t{4} << 20}) {
    SCOPED_TRACE(size);
    WsTestServer server;
    auto [client, conn] = connect(server);
    ASSERT_TRUE(client && conn);
    client->setReadLimit(1024);
    conn->send(std::string(1024, 'a'));  // at the limit: still fine
    auto ok = client->read(Context());
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(ok->data.size(), 1024u);

    conn->send(std::string(size, 'a'), true);
    auto tooBig = client->read(Context());
    ASSERT_FALSE(tooBig);
    EXPECT_NE(tooBig.error().message().find("read limit of 1024 bytes"), std::string::npos)
        << tooBig.error().message();
    EXPECT_FALSE(closeStatus(tooBig.error()));
    // The session drops the connection right after such a read fails.
    client->closeNow();
    auto closed = conn->waitClosed();
    ASSERT_TRUE(closed);
    EXPECT_TRUE(closed->closeFrame);
    EXPECT_EQ(closed->code, kCloseMessageTooBig);
    EXPECT_EQ(closed->error, "") << "the connection did not end cleanly";
    EXPECT_FALSE(client->read(Context()));
    EXPECT_TRUE(client->writeText(Context(), "late"));
  }
}

// A peer that does not answer the close frame and keeps sending holds the
// lingering close for a bounded time only, and what it sends is read up to
// a bounded amount.
TEST(WebSocket, LingeringCloseIsBounded) {
  WsTestServer server;
  auto [client, conn] = connect(server);
  ASSERT_TRUE(client && conn);
  client->setReadLimit(1024);
  conn->stopReading();  // the close frame is never read, so never answered
  for (int i = 0; i < 64; ++i) conn->send(std::string(1 << 20, 'a'), true);
  auto start = Clock::now();
  EXPECT_FALSE(client->read(Context()));
  EXPECT_LT(elapsedSince(start), 500ms) << "the read waited for the close to end";
  client.reset();
  EXPECT_LT(elapsedSince(start), 3s);
  EXPECT_TRUE(conn->waitClosed());
}

// The peer's close status travels in the read's error; an abrupt TCP close
// carries none.
TEST(WebSocket, PeerCloseEndsTheReadWithItsStatus) {
  struct Case {
    int code;  // 0: the TCP connection is dropped without a close frame
    std::string reason;
  };
  for (const Case& c :
       {Case{4401, "token rejected"}, Case{1000, ""}, Case{1001, "going away"}, Case{0, ""}}) {
    SCOPED_TRACE(c.code);
    WsTestServer server;
    auto [client, conn] = connect(server);
    ASSERT_TRUE(client && conn);
    if (c.code) {
      conn->close(c.code, c.reason);
    } else {
      conn->drop();
    }
    auto start = Clock::now();
    auto got = client->read(Context());
    EXPECT_LT(elapsedSince(start), 2s);
    ASSERT_FALSE(got);
    auto status = closeStatus(got.error());
    if (c.code) {
      ASSERT_TRUE(status) << got.error().message();
      EXPECT_EQ(*status, c.code);
      EXPECT_NE(got.error().message().find(std::to_string(c.code)), std::string::npos)
          << got.error().message();
    } else {
      EXPECT_FALSE(status) << got.error().message();
    }
    EXPECT_FALSE(isCanceled(got.error()));
    // The connection stays ended.
    EXPECT_FALSE(client->read(Context()));
  }
}

// When the read's context ends, or closeNow comes from another thread, the
// connection is closed at once: no closing handshake, and the blocked read
// returns promptly.
TEST(WebSocket, BlockedReadEndsAtOnce) {
  enum class How { cancel, deadline, closeNow };
  for (How how : {How::cancel, How::deadline, How::closeNow}) {
    SCOPED_TRACE(static_cast<int>(how));
    WsTestServer server;
    auto [client, conn] = connect(server);
    ASSERT_TRUE(client && conn);
    auto [ctx, cancel] =
        how == How::deadline ? withTimeout(Context(), 300ms) : withCancel(Context());
    std::jthread other([&, cancel = cancel] {
      std::this_thread::sleep_for(300ms);
      if (how == How::cancel) cancel();
      if (how == How::closeNow) client->closeNow();
    });
    auto start = Clock::now();
    auto got = client->read(ctx);
    auto took = elapsedSince(start);
    ASSERT_FALSE(got);
    EXPECT_GE(took, 200ms);
    EXPECT_LT(took, 2s);
    if (how == How::cancel) {
      EXPECT_TRUE(isCanceled(got.error())) << got.error().message();
    }
    if (how == How::deadline) {
      EXPECT_TRUE(isDeadlineExceeded(got.error())) << got.error().message();
    }
    auto closed = conn->waitClosed();
    ASSERT_TRUE(closed) << "the server still sees the connection open";
    EXPECT_FALSE(closed->closeFrame) << "a closing handshake was made";
    other.join();
    EXPECT_TRUE(client->writeText(Context(), "late")) << "a write after the close succeeded";
  }
}

// A peer that stops reading makes writes stall once the socket buffers are
// full; the write whose limit passes fails, the connection closes, and a
// read pending on another thread fails as well. The limit is the write's
// context's, or the connection's own.
TEST(WebSocket, StalledWriteFailsAfterItsLimitAndEndsTheRead) {
  for (bool connectionLimit : {false, true}) {
    SCOPED_TRACE(connectionLimit ? "the connection's write limit" : "the write's context");
    WsTestServer server({.receiveBufferSize = 16 * 1024});
    auto [client, conn] = connect(server);
    ASSERT_TRUE(client && conn);
    if (connectionLimit) client->setWriteTimeout(500ms);
    conn->stopReading();
    auto pendingRead = std::async(std::launch::async, [c = client.get()] {
      auto r = c->read(Context());
      return std::make_pair(r.has_value(), Clock::now());
    });
    // Whatever happens below, the pending read ends before its future is
    // waited for.
    struct Closer {
      WebSocket* ws;
      ~Closer() { ws->closeNow(); }
    } closer{client.get()};
    const std::string frame(64 * 1024, 'w');
    Error err;
    int written = 0;
    for (; written < 4096 && !err; ++written) {  // at most 256 MiB, far beyond any socket buffer
      auto [ctx, cancel] = connectionLimit ? withCancel(Context()) : withTimeout(Context(), 500ms);
      err = client->writeText(ctx, frame);
    }
    auto failedAt = Clock::now();
    ASSERT_TRUE(err) << "writes never stalled";
    EXPECT_TRUE(isDeadlineExceeded(err)) << err.message();
    ASSERT_EQ(pendingRead.wait_for(2s), std::future_status::ready) << "the read went on";
    auto [readOk, readEnded] = pendingRead.get();
    EXPECT_FALSE(readOk);
    EXPECT_LT(readEnded - failedAt, 2s);
    // Nothing can be written any more, and that is known at once.
    auto start = Clock::now();
    EXPECT_TRUE(client->writeText(Context(), "after"));
    EXPECT_LT(elapsedSince(start), 1s);
  }
}

TEST(WebSocket, CloseWithSendsTheStatus) {
  WsTestServer server;
  auto [client, conn] = connect(server);
  ASSERT_TRUE(client && conn);
  auto start = Clock::now();
  client->closeWith(kCloseInvalidData, "invalid welcome");
  EXPECT_LT(elapsedSince(start), 3s);
  auto closed = conn->waitClosed();
  ASSERT_TRUE(closed);
  EXPECT_TRUE(closed->closeFrame) << closed->error;
  EXPECT_EQ(closed->code, kCloseInvalidData);
  EXPECT_EQ(closed->reason, "invalid welcome");
  EXPECT_FALSE(client->read(Context()));
}

TEST(WebSocket, DialFailuresNameTheUrl) {
  std::uint16_t port = 0;
  {
    WsTestServer gone;
    port = gone.port();
  }
  const std::string refused = "ws://127.0.0.1:" + std::to_string(port) + "/agent";
  for (const std::string& url :
       {refused, std::string("http://127.0.0.1:1/agent"), std::string("not a url")}) {
    SCOPED_TRACE(url);
    auto start = Clock::now();
    auto ws = dialWebSocket(Context(), url);
    EXPECT_LT(elapsedSince(start), 5s);
    ASSERT_FALSE(ws);
    EXPECT_NE(ws.error().message().find(url), std::string::npos) << ws.error().message();
  }
}

// A dial whose context ends while the server sits on the upgrade request
// returns at once with the context's error.
TEST(WebSocket, DialEndsWithItsContext) {
  for (bool deadline : {false, true}) {
    SCOPED_TRACE(deadline ? "deadline" : "cancel");
    std::atomic<bool> clientGone{false};
    HttpTestServer silent([&](HttpExchange& ex) { clientGone = ex.waitClientGone(10s); });
    std::string url = "ws://127.0.0.1:" + std::to_string(silent.port()) + "/agent";
    auto [ctx, cancel] = deadline ? withTimeout(Context(), 300ms) : withCancel(Context());
    std::jthread canceller([deadline, cancel = cancel] {
      std::this_thread::sleep_for(300ms);
      if (!deadline) cancel();
    });
    auto start = Clock::now();
    auto ws = dialWebSocket(ctx, url);
    auto took = elapsedSince(start);
    ASSERT_FALSE(ws);
    EXPECT_LT(took, 2s);
    EXPECT_TRUE(deadline ? isDeadlineExceeded(ws.error()) : isCanceled(ws.error()))
        << ws.error().message();
    ASSERT_TRUE(silent.waitRequests(1));
    EXPECT_EQ(silent.requests()[0].target, "/agent");
    for (int i = 0; i < 200 && !clientGone; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(clientGone);
  }
}

TEST(WebSocket, DialRefusedByTheServerShowsItsStatus) {
  HttpTestServer refusing([](HttpExchange& ex) { ex.respond(401, "unauthorized"); });
  auto ws = dialWebSocket(Context(), "ws://127.0.0.1:" + std::to_string(refusing.port()) + "/");
  ASSERT_FALSE(ws);
  EXPECT_NE(ws.error().message().find("401"), std::string::npos) << ws.error().message();
}

// A TCP listener on 127.0.0.1 that holds a dial at one step and counts what
// reaches it. Accepting, it reads whatever comes and never answers: a TLS
// handshake or a WebSocket upgrade waits for good. Not accepting, its queue
// is filled with connections of its own, so that a connect waits where the
// system drops what a full queue cannot take (Linux does, on loopback too).
class StallingListener {
 public:
  explicit StallingListener(bool accepting)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)) {
    if (accepting) {
      acceptor_.listen();
      acceptNext();
    } else {
      acceptor_.listen(0);
      fillQueue();
    }
    thread_ = std::jthread([this] { io_.run(); });
  }
  ~StallingListener() {
    work_.reset();
    io_.stop();
    thread_.join();
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // Not accepting: whether the queue filled, so that a connect waits.
  bool queueFull() const { return full_; }
  // Connections accepted, bytes read from them, and those their peer ended.
  int accepted() const { return accepted_; }
  std::size_t received() const { return received_; }
  int endedByPeer() const { return ended_; }
  // Starts accepting what waits in the queue, the filler's connections and
  // any other.
  void acceptNow() {
    asio::post(io_, [this] { acceptNext(); });
  }
  // The connections of its own that are in the queue.
  int fillers() const { return fillers_; }

 private:
  void fillQueue() {
    const auto target = acceptor_.local_endpoint();
    for (int i = 0; i < 16 && !full_; ++i) {
      auto s = std::make_unique<tcp::socket>(io_);
      bool connected = false;
      s->async_connect(target, [&](boost::system::error_code ec) { connected = !ec; });
      io_.restart();
      io_.run_for(std::chrono::milliseconds(200));
      full_ = !connected;
      if (connected) {
        ++fillers_;
        own_.push_back(std::move(s));
        continue;
      }
      // The one that found the queue full goes, or its next try would get
      // in once the queue opens; its handler runs here.
      s->close();
      io_.restart();
      io_.poll();
    }
    io_.restart();
  }
  void acceptNext() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket s) {
      if (ec) return;
      ++accepted_;
      readFrom(std::make_shared<tcp::socket>(std::move(s)));
      acceptNext();
    });
  }
  void readFrom(std::shared_ptr<tcp::socket> s) {
    auto buf = std::make_shared<std::array<char, 4096>>();
    s->async_read_some(asio::buffer(*buf),
                       [this, s, buf](boost::system::error_code ec, std::size_t n) {
                         received_ += n;
                         if (ec) {
                           ++ended_;
                           return;
                         }
                         readFrom(s);
                       });
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  tcp::acceptor acceptor_;
  std::vector<std::unique_ptr<tcp::socket>> own_;
  bool full_ = false;
  int fillers_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<std::size_t> received_{0};
  std::atomic<int> ended_{0};
  std::jthread thread_;
};

template <class Fn>
bool eventually(Fn done, std::chrono::milliseconds timeout = 5s) {
  for (auto until = Clock::now() + timeout; !done();) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Installs a step hook for the test's lifetime.
struct StepHook {
  explicit StepHook(DialStepHook fn) { setDialStepHook(std::move(fn)); }
  ~StepHook() { setDialStepHook(nullptr); }
};

// A step held back until released, as a name server that does not answer.
class Gate {
 public:
  void hold() {
    std::unique_lock lock(mu_);
    held_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  bool waitHeld(std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return held_; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  bool open_ = false;
};

std::string tlsData(const std::string& name) {
  return envOr("TW_TEST_DATA", "tests/data") + "/tls/" + name;
}

std::shared_ptr<const RootStore> testCa() {
  std::ifstream in(tlsData("ca.pem"), std::ios::binary);
  std::stringstream pem;
  pem << in.rdbuf();
  auto roots = rootStoreFromPem(pem.str());
  EXPECT_TRUE(roots) << roots.error().message();
  return roots ? *roots : nullptr;
}

// A dial that one of its steps holds ends within a second of its context's
// end, with the context's error, and nothing of it reaches the listener
// afterwards: the resolve (held by the seam, as a name server that does not
// answer), the connect (a full queue), the TLS handshake and the upgrade
// (a listener that never answers). Each by a cancel and by the deadline.
TEST(WebSocket, DialHeldAtAnyStepEndsWithItsContext) {
  enum class Step { resolve, connect, tls, upgrade };
  struct Case {
    const char* name;
    Step step;
  };
  auto anchors = testCa();
  ASSERT_TRUE(anchors);
  const Case cases[] = {{"resolve", Step::resolve},
                        {"connect", Step::connect},
                        {"tls handshake", Step::tls},
                        {"upgrade", Step::upgrade}};
  for (const Case& c : cases) {
    for (bool deadline : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (deadline ? ", deadline" : ", cancel"));
      StallingListener listener(c.step != Step::connect);
      if (c.step == Step::connect && !listener.queueFull()) {
        ADD_FAILURE() << "the accept queue never filled; a connect cannot be kept waiting";
        continue;
      }
      // Shared with the resolve's thread, which may leave the hook after
      // this round ended.
      auto gate = std::make_shared<Gate>();
      StepHook hook([gate, held = c.step](std::string_view step) {
        if (held == Step::resolve && step == "resolve") gate->hold();
      });
      const std::string url = std::string(c.step == Step::tls ? "wss" : "ws") +
                              "://127.0.0.1:" + std::to_string(listener.port()) + "/agent";
      // Far enough for the dial to reach its step on a loaded machine.
      auto [ctx, cancel] = deadline ? withTimeout(Context(), 2s) : withCancel(Context());
      WebSocketDialOptions options;
      options.roots = anchors;
      auto dialed = std::async(std::launch::async, [&, ctx = ctx] {
        auto ws = dialWebSocket(ctx, url, options);
        return std::make_pair(std::move(ws), Clock::now());
      });

      // The dial has reached its step.
      switch (c.step) {
        case Step::resolve:
          ASSERT_TRUE(gate->waitHeld());
          break;
        case Step::connect:
          std::this_thread::sleep_for(300ms);
          break;
        case Step::tls:
        case Step::upgrade:
          ASSERT_TRUE(eventually([&] { return listener.received() > 0; }))
              << "nothing reached the listener";
          break;
      }
      ASSERT_EQ(dialed.wait_for(0s), std::future_status::timeout) << "the step did not wait";
      Clock::time_point ended = Clock::now();
      if (deadline) {
        ended = std::max(ended, *ctx.deadline());
      } else {
        cancel();
      }
      ASSERT_EQ(dialed.wait_for(5s), std::future_status::ready) << "the dial went on";
      auto [ws, returned] = dialed.get();
      gate->open();
      ASSERT_FALSE(ws);
      EXPECT_TRUE(deadline ? isDeadlineExceeded(ws.error()) : isCanceled(ws.error()))
          << ws.error().message();
      EXPECT_LT(returned - ended, 1s);

      // Nothing more reaches the listener: the held resolve opens no
      // socket, a connect cancelled in the queue is not in it, and an
      // accepted connection is closed.
      const int accepted = listener.accepted();
      if (c.step == Step::connect) listener.acceptNow();
      std::this_thread::sleep_for(300ms);
      switch (c.step) {
        case Step::resolve:
          EXPECT_EQ(listener.accepted(), 0);
          break;
        case Step::connect:
          EXPECT_EQ(listener.accepted(), listener.fillers());
          break;
        case Step::tls:
        case Step::upgrade:
          EXPECT_EQ(accepted, 1);
          EXPECT_EQ(listener.accepted(), 1);
          EXPECT_TRUE(eventually([&] { return listener.endedByPeer() == 1; }))
              << "the dial's connection stayed open";
          break;
      }
    }
  }
}

// A dial cancelled just as one of its steps completes goes no further: a
// resolve that answers opens no socket, a connect sends nothing, a TLS
// handshake sends no upgrade, and an upgrade that completes still ends in
// the cancel's error, its connection closed.
TEST(WebSocket, DialCancelledAsAStepCompletesGoesNoFurther) {
  const char* const steps[] = {"resolve", "connect", "tls handshake", "websocket handshake"};
  auto anchors = testCa();
  ASSERT_TRUE(anchors);
  for (std::string_view at : steps) {
    SCOPED_TRACE(at);
    const bool tls = at == "tls handshake" || at == "websocket handshake";
    StallingListener listener(true);
    std::unique_ptr<testing::WsTestServer> server;
    std::string url = "ws://127.0.0.1:" + std::to_string(listener.port()) + "/agent";
    WebSocketDialOptions options;
    if (tls) {
      server = testing::startTlsWsServer({tlsData("localhost.pem"), tlsData("localhost.key")});
      url = server->url("/agent");
      options.roots = anchors;
    }
    auto [ctx, cancel] = withCancel(Context());
    // Shared with the resolve's thread, which may leave the hook after the
    // dial returned.
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    StepHook hook([at, cancelled, cancel = cancel](std::string_view step) {
      if (step != at) return;
      *cancelled = true;
      cancel();
    });
    const auto start = Clock::now();
    auto ws = dialWebSocket(ctx, url, options);
    const auto took = Clock::now() - start;
    ASSERT_FALSE(ws);
    EXPECT_TRUE(*cancelled);
    EXPECT_TRUE(isCanceled(ws.error())) << ws.error().message();
    EXPECT_LT(took, 5s);

    if (!tls) {
      std::this_thread::sleep_for(300ms);
      if (at == "resolve") {
        EXPECT_EQ(listener.accepted(), 0) << "a socket was opened after the cancel";
      } else {
        EXPECT_EQ(listener.accepted(), 1);
        EXPECT_EQ(listener.received(), 0u) << "the upgrade was sent after the cancel";
        EXPECT_TRUE(eventually([&] { return listener.endedByPeer() == 1; }));
      }
    } else if (at == "tls handshake") {
      EXPECT_FALSE(server->accept(300ms)) << "the upgrade was sent after the cancel";
    } else {
      auto conn = server->accept(5s);
      ASSERT_TRUE(conn);
      EXPECT_TRUE(conn->waitClosed(5s)) << "the cancelled dial's connection stayed open";
    }
  }
}

}  // namespace
}  // namespace tw::net
