/*
 * Runs one tunnel over a real local WebSocket, with the test as the broker on one side and a
 * scripted Ollama on the other. start dials, builds the tunnel from a welcome given as a struct,
 * so no hello is exchanged, and runs serve on its own thread. A test then sends request, cancel or
 * ping frames through peer and reads the answers with next or untilFinal; the model named in a
 * request chooses how the fake Ollama behaves. The tests must call start before anything else, and
 * TearDown ends the session and joins the loop.
 */
#include "agent/relay/tunnel.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "support/http_server.hpp"
#include "support/ws_server.hpp"

namespace tw {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::HttpExchange;
using testing::HttpTestServer;
using testing::WsServerConn;
using testing::WsTestServer;

// Lets a test hold Ollama's answers back and release them one by one.
class Gate {
 public:
  // A key stays open once opened, so it does not matter whether the handler is already waiting or
  // comes later.
  void open(const std::string& key) {
    std::lock_guard lock(mu_);
    open_[key] = true;
    // Waiters for different keys share one condition variable, so all of them are woken and each
    // checks its own key.
    cv_.notify_all();
  }
  bool wait(const std::string& key, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    // Looking up an unknown key adds it as false, which means closed. The result is false if the
    // time runs out with the gate still shut.
    return cv_.wait_for(lock, timeout, [&] { return open_[key]; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, bool> open_;
};

// A stand-in Ollama whose behaviour the request's "model" chooses:
//   "fast"       two lines and a final line
//   "gate:<k>"   one line, then waits for the gate <k>, then the final line
//   "stall"      one line, then nothing for 30 s
//   "flood"      4 KiB lines as fast as they can be written, for 60 s
//   "mixed"      a line that is not JSON between two that are
class FakeOllama {
 public:
  FakeOllama()
      : server_([this](HttpExchange& ex) { handle(ex); }),
        client_(std::make_shared<ollamaClient>(
            std::shared_ptr<net::HttpClient>(net::newPlainHttpClient()), server_.url(""))) {
    // The names are set by hand, so no listing request is made. A name left out, such as
    // "missing", is refused before it reaches this server.
    client_->setModels({"fast", "stall", "flood", "mixed", "gate:a", "gate:b", "gate:c"});
  }
  std::shared_ptr<ollamaClient> client() { return client_; }
  // Declared ahead of the server, so it exists before a handler can wait on it and is destroyed
  // only after the server is gone.
  Gate gate;
  HttpTestServer& server() { return server_; }

 private:
  void handle(HttpExchange& ex) {
    // Answered apart from the rest because what follows parses the body as JSON and expects a
    // model in it.
    if (ex.request().target == "/api/ps") {
      ex.respond(200, R"({"models":[]})");
      return;
    }
    std::string model = json::parse(ex.request().body).value("model", "");
    // The head goes out on its own so that the body can follow in pieces, which lets a test see
    // the first chunk while the answer is still open.
    ex.sendHead(200);
    if (model == "fast") {
      ex.sendBody("{\"response\":\"a <b>\"}\n{\"response\":\"c\"}\n");
      // This last line has no line feed, so the relay must also take what is left when the body
      // ends.
      ex.sendBody(
          R"({"done":true,"prompt_eval_count":3,"eval_count":2,"total_duration":10,"eval_duration":5})");
    } else if (model.rfind("gate:", 0) == 0) {
      ex.sendBody("{\"response\":\"first\"}\n");
      // Cuts off the five characters of "gate:", so "gate:a" waits for the key "a". If the gate
      // stays shut for 20 s, the handler returns without finishing the body.
      if (!gate.wait(model.substr(5), 20s)) return;
      ex.sendBody(R"({"done":true,"eval_count":1})");
    } else if (model == "stall") {
      ex.sendBody("{\"response\":\"first\"}\n");
      ex.sleep(30s);
      return;
    } else if (model == "flood") {
      std::string line = "{\"response\":\"" + std::string(4096, 'x') + "\"}\n";
      auto until = Clock::now() + 60s;
      while (Clock::now() < until) {
        // Ends the flood early when a write fails or cannot finish within 20 s, so the handler
        // does not run its full minute once the relay has stopped reading.
        if (!ex.sendBody(line, 20s)) return;
      }
    } else if (model == "mixed") {
      // There is no line with "done" here: the body simply ends, and the request must still get
      // its end frame.
      ex.sendBody("{\"n\":1}\nnot json\n{\"n\":2}\n");
    }
    ex.finish();
  }

  HttpTestServer server_;
  std::shared_ptr<ollamaClient> client_;
};

class TunnelTest : public ::testing::Test {
 protected:
  // The optional arguments let a test make the start of a request's task fail or record what the
  // relay reports. Until this has run, conn, peer and the tunnel are null.
  void start(proto::Welcome welcome, TaskGroup::ThreadStarter starter = {},
             RelayEvents* events = nullptr) {
    auto dialed = net::dialWebSocket(Context::background(), broker.url("/agent"));
    ASSERT_TRUE(dialed) << dialed.error().message();
    conn = std::move(*dialed);
    // Sets the limit that OversizedMessageEndsTheSessionWith1009 exceeds by one byte.
    conn->setReadLimit(proto::kMaxFrameSize);
    peer = broker.accept();
    ASSERT_TRUE(peer);
    t = std::make_unique<tunnel>(cfg, *ollama.client(), *conn, welcome, std::move(starter),
                                 events);
    loop = std::jthread([this] {
      // The error is stored before loopDone is set, so a test that sees the flag set, or has
      // joined the loop, can read loopErr.
      loopErr = t->serve(session);
      loopDone = true;
    });
  }

  // serve blocks while the session lives, so the context is cancelled and the connection closed
  // before the join. The checks allow for a start that failed early and for tests that joined the
  // loop themselves.
  void TearDown() override {
    cancelSession();
    if (conn) conn->closeNow();
    if (loop.joinable()) loop.join();
  }

  void send(const json& frame) { peer->send(frame.dump()); }

  void req(const std::string& id, const std::string& model, const std::string& op = "chat") {
    send({{"t", "req"},
          {"id", id},
          {"op", op},
          {"stream", true},
          {"payload", {{"model", model}, {"prompt", "hi"}}}});
  }

  // The next frame from the agent: one compact JSON object and one line feed.
  json next(std::chrono::milliseconds timeout = 5s) {
    // A timeout or a closed connection gives a null JSON value, which the callers take as "nothing
    // came".
    auto m = peer->receive(timeout);
    if (!m) return json();
    EXPECT_FALSE(m->binary);
    EXPECT_TRUE(m->data.ends_with("\n")) << m->data;
    EXPECT_EQ(m->data.find('\n'), m->data.size() - 1) << m->data;
    // Kept as sent, because the parsed value no longer shows key order and escapes. Every frame
    // read through here is added, including those for other requests.
    raw.push_back(m->data);
    return json::parse(m->data);
  }

  // Frames up to and including the final one for id; others are kept aside.
  std::vector<json> untilFinal(const std::string& id, std::chrono::milliseconds timeout = 10s) {
    std::vector<json> frames;
    auto until = Clock::now() + timeout;
    while (Clock::now() < until) {
      // Each read gets only the time that is left, so frames for other ids cannot stretch the
      // total beyond the timeout.
      json f = next(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
      if (f.is_null()) break;
      // A frame without an id, such as a ping, gives an empty string here and is set aside as
      // well.
      if (f.value("id", "") != id) {
        others.push_back(f);
        continue;
      }
      frames.push_back(f);
      if (f["t"] == "end" || f["t"] == "err") break;
    }
    // If the time runs out, the frames so far are returned without a final one, so callers check
    // the size or the last frame.
    return frames;
  }

  Config cfg;
  FakeOllama ollama;
  WsTestServer broker;
  // Declared before the tunnel that works on it, so it is destroyed after it.
  std::unique_ptr<net::WebSocket> conn;
  std::shared_ptr<WsServerConn> peer;
  std::unique_ptr<tunnel> t;
  ContextWithCancel sessionPair = withCancel(Context::background());
  Context session = sessionPair.ctx;
  CancelFunc cancelSession = sessionPair.cancel;
  std::jthread loop;
  Error loopErr;
  std::atomic<bool> loopDone{false};
  std::vector<std::string> raw;
  std::vector<json> others;
};

TEST_F(TunnelTest, ServesARequestChunkByChunkThenEnds) {
  start({.Session = "s", .MaxConcurrency = 1});
  req("r1", "fast");
  auto frames = untilFinal("r1");
  // Two text lines and the "done" line each become a chunk, and the end frame makes four. The
  // usage in that frame is taken from the counts in the "done" line, under other names.
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(raw[0],
            "{\"t\":\"chunk\",\"id\":\"r1\",\"delta\":{\"response\":\"a \\u003cb\\u003e\"}}\n");
  EXPECT_EQ(frames[1]["delta"], json({{"response", "c"}}));
  EXPECT_EQ(frames[2]["delta"]["done"], true);
  EXPECT_EQ(raw[3],
            "{\"t\":\"end\",\"id\":\"r1\",\"usage\":{\"prompt_tokens\":3,\"eval_tokens\":2,"
            "\"total_duration_ns\":10,\"eval_duration_ns\":5}}\n");
}

TEST_F(TunnelTest, LineThatIsNotJsonIsSkippedAndTheRequestGoesOn) {
  start({.MaxConcurrency = 1});
  req("r1", "mixed");
  auto frames = untilFinal("r1");
  // The two valid lines and the end frame; the bad line leaves neither a chunk nor an err.
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0]["delta"], json({{"n", 1}}));
  EXPECT_EQ(frames[1]["delta"], json({{"n", 2}}));
  EXPECT_EQ(frames[2]["t"], "end");
}

TEST_F(TunnelTest, RefusalsGetOnlyTheirErr) {
  struct Case {
    std::string op, model, code, message;
  };
  const std::vector<Case> cases = {
      {"Chat", "fast", "op_denied", R"(op "Chat" not allowed)"},
      {"chat", "missing", "model_unavailable", R"(model "missing" unavailable)"},
  };
  // A slot per case: a refused request gives its slot back only after its
  // err has gone out, so the next case may arrive before that.
  start({.MaxConcurrency = static_cast<std::int64_t>(cases.size())});
  for (const auto& c : cases) {
    req("x", c.model, c.op);
    auto frames = untilFinal("x");
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0],
              json({{"t", "err"}, {"id", "x"}, {"code", c.code}, {"message", c.message}}));
  }
  // Refusals are decided in the agent: Ollama saw no request at all.
  EXPECT_TRUE(ollama.server().requests().empty());
}

TEST_F(TunnelTest, OverloadIsRefusedAtOnceAndSlotsComeBack) {
  start({.MaxConcurrency = 2});
  req("a", "gate:a");
  req("b", "gate:b");
  // Both admitted requests are streaming before the third arrives.
  EXPECT_EQ(next()["t"], "chunk");
  // The two chunks may come in either order, so only their type is checked.
  EXPECT_EQ(next()["t"], "chunk");
  req("c", "fast");
  auto c = untilFinal("c");
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0],
            json({{"t", "err"}, {"id", "c"}, {"code", "overloaded"}, {"message", "gpu busy"}}));
  ollama.gate.open("a");
  ollama.gate.open("b");
  // The slots are free once the final frames are out.
  std::this_thread::sleep_for(200ms);
  req("d", "fast");
  // The final frames of a and b were not read yet; untilFinal puts them aside on its way to those
  // of d.
  auto d = untilFinal("d");
  ASSERT_FALSE(d.empty());
  EXPECT_EQ(d.back()["t"], "end");
}

// What the relay reports, in order, as text.
class RecordedEvents final : public RelayEvents {
 public:
  // Carries no model, as the request was turned away before it was started.
  void requestRefused() override { add("refused"); }
  void requestStarted(std::string_view model) override { add("started " + std::string(model)); }
  void requestFinished(std::string_view model, RequestOutcome outcome, std::uint64_t chunks,
                       std::uint64_t bytes) override {
    const char* how = outcome == RequestOutcome::served   ? "served"
                      : outcome == RequestOutcome::failed ? "failed"
                                                          : "canceled";
    // For instance "served fast 3 95" would mean three chunks with 95 bytes in all.
    add(std::string(how) + " " + std::string(model) + " " + std::to_string(chunks) + " " +
        std::to_string(bytes));
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Needed because a report can come a little after the frame that ended the request, so reading
  // that frame does not mean the line is there.
  bool waitFor(std::size_t n, std::chrono::milliseconds timeout) {
    auto until = Clock::now() + timeout;
    while (lines().size() < n) {
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

 private:
  // Locked because the relay reports from its own threads while the test reads the list.
  void add(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(TunnelTest, ReportsEachRequestsEnd) {
  RecordedEvents events;
  start({.MaxConcurrency = 1, .ReqTimeoutMs = 300}, {}, &events);
  req("r1", "fast");
  ASSERT_EQ(untilFinal("r1").back()["t"], "end");
  req("r2", "missing");
  ASSERT_EQ(untilFinal("r2").back()["t"], "err");
  req("r3", "stall");  // its time limit ends it
  ASSERT_EQ(untilFinal("r3").back()["code"], "timeout");
  req("r4", "gate:a");
  EXPECT_EQ(next()["t"], "chunk");
  req("r5", "fast");  // the one slot is taken
  EXPECT_EQ(untilFinal("r5").back()["code"], "overloaded");
  // This has to arrive within r4's own limit of 300 ms; a request ended by its limit is reported
  // as failed, like r3, and not as canceled.
  send({{"t", "cancel"}, {"id", "r4"}});
  ASSERT_EQ(untilFinal("r4").back()["t"], "err");
  // Four requests give a start and an end each, and the refused one gives a single line: 4 * 2 + 1
  // = 9.
  ASSERT_TRUE(events.waitFor(9, 5s));
  // Joined without line feeds, because the byte count leaves them out. In the same way
  // {"response":"first"} counts as 20 bytes.
  const std::string fastLines = R"({"response":"a <b>"})"
                                R"({"response":"c"})"
                                R"({"done":true,"prompt_eval_count":3,"eval_count":2,)"
                                R"("total_duration":10,"eval_duration":5})";
  EXPECT_EQ(events.lines(), (std::vector<std::string>{
                                "started fast",
                                "served fast 3 " + std::to_string(fastLines.size()),
                                "started missing",
                                "failed missing 0 0",
                                "started stall",
                                "failed stall 1 20",
                                "started gate:a",
                                "refused",
                                "canceled gate:a 1 20",
                            }));
}

// Stepping aside: what comes is refused at once, what runs may finish, and
// then the session ends.
TEST_F(TunnelTest, DrainRefusesNewRequestsAndEndsOnceTheRestIsDone) {
  RecordedEvents events;
  start({.MaxConcurrency = 2}, {}, &events);
  req("a", "gate:a");
  EXPECT_EQ(next()["t"], "chunk");
  // Ten seconds of grace is far more than the test needs, so the running request ends by itself
  // and is not aborted.
  t->drain(10s);
  req("b", "fast");
  auto b = untilFinal("b");
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0],
            json({{"t", "err"}, {"id", "b"}, {"code", "overloaded"}, {"message", "gpu busy"}}));
  EXPECT_FALSE(loopDone) << "a request in flight holds the session";
  ollama.gate.open("a");
  auto a = untilFinal("a");
  ASSERT_FALSE(a.empty());
  EXPECT_EQ(a.back()["t"], "end");
  // Nothing has cancelled the session or closed the connection, so this join returns only because
  // the drain ends the session once the last request is done.
  loop.join();
  EXPECT_TRUE(loopDone);
  EXPECT_TRUE(isCanceled(loopErr) || loopErr) << loopErr.message();
}

TEST_F(TunnelTest, DrainAbortsWhatOutlastsTheGrace) {
  start({.MaxConcurrency = 1});
  req("r1", "stall");
  EXPECT_EQ(next()["t"], "chunk");
  const auto began = Clock::now();
  t->drain(300ms);
  loop.join();
  EXPECT_TRUE(loopDone);
  // The stalled answer would hold for 30 s, so finishing within 10 s shows that the 300 ms grace
  // cut it off.
  EXPECT_LT(Clock::now() - began, 10s) << "the stalled request held the session";
}

TEST_F(TunnelTest, CancelAbortsAStreamingRequest) {
  start({.MaxConcurrency = 1});
  req("r1", "stall");
  json first = next();
  EXPECT_EQ(first["t"], "chunk");
  send({{"t", "cancel"}, {"id", "nobody"}});  // unknown: nothing happens
  send({{"t", "cancel"}, {"id", "r1"}});
  auto frames = untilFinal("r1");
  // The first chunk was already read above, which leaves only the err.
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]["t"], "err");
  // The broker sees the same code for a cancel as for an expired limit; only the RelayEvents
  // reports tell the two apart.
  EXPECT_EQ(frames[0]["code"], "timeout");
}

TEST_F(TunnelTest, RequestTimeLimitStillReportsToTheBroker) {
  start({.MaxConcurrency = 1, .ReqTimeoutMs = 300});
  auto begin = Clock::now();
  req("r1", "stall");
  auto frames = untilFinal("r1");
  // The chunk from before the stall and then the err: the limit ends the request's work but must
  // not stop its last frame from going out.
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1]["t"], "err");
  EXPECT_EQ(frames[1]["code"], "timeout");
  EXPECT_GE(Clock::now() - begin, 300ms);
}

TEST_F(TunnelTest, SameIdOverwritesTheCancelEntry) {
  start({.MaxConcurrency = 2});
  // Two running requests share the id "x", and the later one takes over the entry that a cancel
  // looks up.
  req("x", "gate:a");
  EXPECT_EQ(next()["t"], "chunk");
  req("x", "stall");
  EXPECT_EQ(next()["t"], "chunk");
  send({{"t", "cancel"}, {"id", "x"}});
  // Only the second request is cancelled.
  json f = next();
  EXPECT_EQ(f["t"], "err");
  EXPECT_EQ(f["code"], "timeout");
  // Its end removed the entry: the first can no longer be cancelled by id.
  std::this_thread::sleep_for(100ms);
  // Finds no entry any more, so the first request goes on and finishes with an end frame below.
  send({{"t", "cancel"}, {"id", "x"}});
  // Gives the cancel time to be read before the gate opens; otherwise the request could finish
  // first and the test would prove nothing.
  std::this_thread::sleep_for(200ms);
  ollama.gate.open("a");
  auto rest = untilFinal("x");
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back()["t"], "end");
}

TEST_F(TunnelTest, PingWithIdGetsAPongWithout) {
  start({.MaxConcurrency = 1});
  send({{"t", "ping"}, {"id", "p1"}});
  next();
  EXPECT_EQ(raw.back(), "{\"t\":\"pong\"}\n");
}

TEST_F(TunnelTest, FramesThatDoNotDecodeAreIgnoredSilently) {
  start({.MaxConcurrency = 1});
  // Among these are valid JSON of the wrong shape, types the agent does not accept from a broker,
  // and fields of the wrong type, such as a number as id.
  for (std::string bad :
       {"not json", "[1,2]", "{\"t\":\"hello\"}", "{\"t\":\"pong\"}",
        "{\"t\":\"req\",\"id\":\"r\",\"stream\":\"yes\"}",
        "{\"t\":\"req\",\"id\":7,\"op\":\"chat\"}", "{\"t\":\"cancel\",\"id\":3}"}) {
    peer->send(bad);
  }
  peer->send("{\"t\":\"ping\"}", /*binary=*/true);  // binary frames are read alike
  next();
  // Frames are answered in order here, so a reply to one of the bad ones would have come before
  // the pong and been counted.
  EXPECT_EQ(raw.size(), 1u);
  EXPECT_EQ(raw.back(), "{\"t\":\"pong\"}\n");
  EXPECT_FALSE(loopDone);
}

TEST_F(TunnelTest, HeartbeatFollowsTheWelcome) {
  start({.HeartbeatMs = 200, .MaxConcurrency = 1});
  auto begin = Clock::now();
  int pings = 0;
  while (Clock::now() - begin < 1100ms) {
    json f = next(300ms);
    if (!f.is_null() && f["t"] == "ping") ++pings;
  }
  // At 200 ms apart, about five pings fit into 1100 ms; one more or less is allowed for timing.
  EXPECT_GE(pings, 4);
  EXPECT_LE(pings, 6);
  EXPECT_EQ(raw.front(), "{\"t\":\"ping\"}\n");
}

TEST_F(TunnelTest, DefaultHeartbeatIsTwentySeconds) {
  start({.MaxConcurrency = 1});
  // Fields left at zero in the welcome mean the defaults, not a zero interval or a limit that
  // expires at once.
  EXPECT_EQ(t->heartbeatInterval(), 20s);
  EXPECT_EQ(t->requestTimeout(), 120s);
  EXPECT_TRUE(next(1s).is_null());  // no early ping
}

// Limits from the broker meet the clock only after they are bounded: a
// huge one neither overflows into the past (every request timing out at
// once, pings spinning) nor fails to count as a limit.
TEST_F(TunnelTest, HugeWelcomeLimitsAreBounded) {
  // The value fits 64 bits as milliseconds, but a million times as much, as nanoseconds, does not,
  // so it has to be capped before it is converted.
  const std::int64_t huge = std::int64_t{1} << 62;
  start({.HeartbeatMs = huge, .MaxConcurrency = 1, .ReqTimeoutMs = huge});
  EXPECT_EQ(t->heartbeatInterval(), kMaxTimeout);
  EXPECT_EQ(t->requestTimeout(), kMaxTimeout);
  req("r1", "fast");
  auto frames = untilFinal("r1");
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back()["t"], "end");
  EXPECT_TRUE(next(500ms).is_null()) << "no ping before its time: " << raw.back();
}

// A request whose task cannot be started is refused like an overload, its
// slot comes back, and the session serves the next one.
TEST_F(TunnelTest, RequestTaskThatCannotStartIsRefusedAndTheSessionGoesOn) {
  std::atomic<int> starts{0};
  start({.MaxConcurrency = 1}, [&](std::function<void()> fn) {
    // Only the first start fails, with the error a system short of threads gives; later ones run
    // normally.
    if (starts++ == 0)
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::jthread(std::move(fn));
  });
  req("r1", "fast");
  auto refused = untilFinal("r1");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0],
            json({{"t", "err"}, {"id", "r1"}, {"code", "overloaded"}, {"message", "gpu busy"}}));
  req("r2", "fast");  // the only slot is free again
  auto served = untilFinal("r2");
  ASSERT_FALSE(served.empty());
  EXPECT_EQ(served.back()["t"], "end");
  EXPECT_FALSE(loopDone);
}

TEST_F(TunnelTest, OversizedMessageEndsTheSessionWith1009) {
  start({.MaxConcurrency = 1});
  peer->send(std::string(proto::kMaxFrameSize + 1, ' '));
  auto closed = peer->waitClosed(10s);
  ASSERT_TRUE(closed);
  // 1009 is the WebSocket status for a message that is too big. The content does not matter:
  // spaces alone are enough to pass the limit.
  EXPECT_EQ(closed->code, 1009);
  loop.join();
  EXPECT_TRUE(loopErr);
}

TEST_F(TunnelTest, PeerCloseStatusEndsTheReadLoop) {
  start({.MaxConcurrency = 1});
  peer->close(4401, "token rejected");
  loop.join();
  // The broker's own status must survive in the error serve returns, since the caller has to tell
  // a rejected token from other closes.
  EXPECT_EQ(closeStatus(loopErr), 4401) << loopErr.message();
}

TEST_F(TunnelTest, StalledWriteEndsTheSession) {
  start({.MaxConcurrency = 1});
  // With nobody reading, the flood fills the connection's buffers until a write from the agent
  // blocks.
  peer->stopReading();
  auto begin = Clock::now();
  req("r1", "flood");
  loop.join();  // the stalled write closes the connection, which ends the read
  auto took = Clock::now() - begin;
  EXPECT_TRUE(loopErr);
  EXPECT_GE(took, 9s);
  // The flood runs for 60 s and the default request limit is 120 s, so an end before 30 s can be
  // put down to the write's own time limit.
  EXPECT_LT(took, 30s);
}

}  // namespace
}  // namespace tw
