#include "agent/control/ipc.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/linereader.hpp"
#include "support/ipc_address.hpp"
#include "support/log_capture.hpp"
#include "support/process_counts.hpp"
#include "support/temp_dir.hpp"
#include "support/wine.hpp"

namespace tw {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::TempDir;

// An agent that records what the pipe asks of it.
class FakeStatus final : public agentStatus {
 public:
  FakeStatus() {
    snapshot.State = "connected";
    snapshot.GPU = "RTX 4090";
    snapshot.Models = {"llama3.2:3b", "qwen2.5:7b"};
  }

  void Pause() override { record("Pause"); }
  void Reconnect() override { record("Reconnect"); }
  void Resume() override { record("Resume"); }
  Result<EnrollStart> StartEnroll() override {
    record("StartEnroll");
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !holdEnroll_; });
    return enrollResult;
  }
  ipcResponse Status() const override {
    record("Status");
    std::lock_guard lock(mu_);
    return snapshot;
  }
  RelayStatsSnapshot Stats() const override {
    record("Stats");
    return RelayStatsSnapshot{.Since = "2026-12-15T09:14:00Z", .Sessions = 1, .Served = 42};
  }
  void FullScreenSeen() override { record("FullScreenSeen"); }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // StartEnroll waits until release() while held.
  void holdEnroll() {
    std::lock_guard lock(mu_);
    holdEnroll_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      holdEnroll_ = false;
    }
    cv_.notify_all();
  }
  bool waitForCall(const std::string& name, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      return std::find(calls_.begin(), calls_.end(), name) != calls_.end();
    });
  }

  ipcResponse snapshot;
  Result<EnrollStart> enrollResult =
      EnrollStart{"dev-code", "https://example.test/device", "ABCD-EFGH", 900s, 5s};

 private:
  void record(const char* name) const {
    {
      std::lock_guard lock(mu_);
      calls_.emplace_back(name);
    }
    cv_.notify_all();
  }
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable std::vector<std::string> calls_;
  bool holdEnroll_ = false;
};

const std::string kStatusAnswer =
    R"({"state":"connected","gpu":"RTX 4090","models":["llama3.2:3b","qwen2.5:7b"]})";
const std::string kBadRequest = R"({"state":"error","error":"bad request"})";

std::string unknownCmd(const std::string& cmd) {
  return R"({"state":"error","error":"unknown cmd: )" + cmd + R"("})";
}

// ---- The command table ----

struct CommandCase {
  std::string cmd;
  std::vector<std::string> calls;
  std::string answer;
};

TEST(HandleIPC, CommandTable) {
  const std::string enrolled =
      R"({"state":"connected","gpu":"RTX 4090","models":["llama3.2:3b","qwen2.5:7b"],)"
      R"("verification_uri":"https://example.test/device","user_code":"ABCD-EFGH"})";
  const std::vector<CommandCase> cases = {
      {"status", {"Status"}, kStatusAnswer},
      {"pause", {"Pause", "Status"}, kStatusAnswer},
      {"resume", {"Resume", "Status"}, kStatusAnswer},
      {"refresh", {"Reconnect", "Status"}, kStatusAnswer},
      {"fullscreen", {"FullScreenSeen", "Status"}, kStatusAnswer},
      {"enroll", {"StartEnroll", "Status"}, enrolled},
      // Names are compared byte for byte.
      {"Status", {}, unknownCmd("Status")},
      {"status ", {}, unknownCmd("status ")},
      {"", {}, unknownCmd("")},
      {"reboot", {}, unknownCmd("reboot")},
      // The answer is written HTML-safe.
      {"<&>", {}, unknownCmd(R"(\u003c\u0026\u003e)")},
  };
  for (const auto& c : cases) {
    FakeStatus status;
    ipcResponse r = handleIPC(c.cmd, status);
    EXPECT_EQ(encodeIpcResponse(r), c.answer) << c.cmd;
    EXPECT_EQ(status.calls(), c.calls) << c.cmd;
  }
}

TEST(HandleIPC, FailedEnrollAnswersOnlyTheError) {
  FakeStatus status;
  status.enrollResult = Unexpected(wrap("enroll start", Error("connection refused")));
  ipcResponse r = handleIPC("enroll", status);
  EXPECT_EQ(encodeIpcResponse(r),
            R"({"state":"error","error":"enroll start: connection refused"})");
  EXPECT_EQ(status.calls(), std::vector<std::string>{"StartEnroll"});
}

// ---- Request decoding ----

struct DecodeCase {
  std::string line;
  std::optional<std::string> cmd;  // nullopt: a bad request
};

TEST(DecodeIpcRequest, Table) {
  const std::vector<DecodeCase> cases = {
      {R"({"cmd":"status"})", "status"},
      {R"(  {"cmd" : "status"}  )", "status"},
      {R"({"CMD":"status"})", "status"},
      {R"({"cMd":"pause"})", "pause"},
      {R"({"cmd":"status","verbose":true,"n":[1,{"x":null}]})", "status"},
      {R"({"cmd":"a","CMD":"b"})", "b"},   // the last one wins
      {R"({"cmd":"a","Cmd":null})", "a"},  // null leaves it alone
      {R"({})", ""},
      {R"(null)", ""},
      {R"({"cmd":null})", ""},
      {R"({"cmds":"status"})", ""},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"status", std::nullopt},
      {R"("status")", std::nullopt},
      {R"(["status"])", std::nullopt},
      {"42", std::nullopt},
      {R"({"cmd":5})", std::nullopt},
      {R"({"cmd":true})", std::nullopt},
      {R"({"cmd":["status"]})", std::nullopt},
      {R"({"cmd":"status"} {"cmd":"pause"})", std::nullopt},
      {R"({"cmd":"status"}x)", std::nullopt},
      {R"({"cmd":"status")", std::nullopt},
      {R"({"cmd":"st\u0061tus"})", "status"},
  };
  for (const auto& c : cases) {
    auto r = decodeIpcRequest(c.line);
    if (c.cmd) {
      ASSERT_TRUE(r.has_value()) << c.line << ": " << r.error().message();
      EXPECT_EQ(r->Cmd, *c.cmd) << c.line;
    } else {
      EXPECT_FALSE(r.has_value()) << c.line << " decoded as " << r->Cmd;
    }
  }
}

// ---- The line rules of one connection ----

// A connection whose reads hand out the given pieces, one per read, and
// then the end of the stream (or a failure); what is written is kept.
class ScriptedConn final : public IpcConn {
 public:
  explicit ScriptedConn(std::vector<std::string> pieces, bool failAtEnd = false)
      : pieces_(pieces.begin(), pieces.end()), failAtEnd_(failAtEnd) {}

  Result<std::size_t> read(std::span<char> buf) override {
    ++reads;
    if (pieces_.empty()) {
      if (failAtEnd_) return Unexpected(Error("connection reset"));
      return 0;
    }
    std::string& front = pieces_.front();
    std::size_t n = std::min(buf.size(), front.size());
    std::copy_n(front.data(), n, buf.data());
    front.erase(0, n);
    if (front.empty()) pieces_.pop_front();
    return n;
  }
  Error write(std::string_view data) override {
    written.append(data);
    return {};
  }

  std::string written;
  int reads = 0;

 private:
  std::deque<std::string> pieces_;
  bool failAtEnd_;
};

// A request line of exactly n bytes (without its line end).
std::string statusLineOfSize(std::size_t n) {
  std::string head = R"({"cmd":"status","pad":")";
  std::string tail = R"("})";
  return head + std::string(n - head.size() - tail.size(), 'x') + tail;
}

struct LineCase {
  std::string name;
  std::vector<std::string> pieces;
  std::vector<std::string> answers;
};

TEST(ServeIPCConn, LineRules) {
  const std::string status = R"({"cmd":"status"})";
  const std::vector<LineCase> cases = {
      {"one request", {status + "\n"}, {kStatusAnswer}},
      {"CR LF", {status + "\r\n"}, {kStatusAnswer}},
      {"last line without a line feed", {status}, {kStatusAnswer}},
      {"a line split over reads", {R"({"cmd":"st)", "atus\"}", "\n"}, {kStatusAnswer}},
      {"two lines in one write, answered in order",
       {R"({"cmd":"first"})"
        "\n"
        R"({"cmd":"second"})"
        "\n"},
       {unknownCmd("first"), unknownCmd("second")}},
      {"CMD in capitals",
       {R"({"CMD":"status"})"
        "\n"},
       {kStatusAnswer}},
      {"an extra key",
       {R"({"cmd":"status","from":"tray"})"
        "\n"},
       {kStatusAnswer}},
      {"a capital S",
       {R"({"cmd":"Status"})"
        "\n"},
       {unknownCmd("Status")}},
      {"no cmd", {"{}\n"}, {unknownCmd("")}},
      {"null", {"null\n"}, {unknownCmd("")}},
      {"bad requests, then the next line is served",
       {"\n", "status\n",
        R"({"cmd":5})"
        "\n",
        "\r\n", status + "\n"},
       {kBadRequest, kBadRequest, kBadRequest, kBadRequest, kStatusAnswer}},
      {"stats answers what was lent, beside the status",
       {R"({"cmd":"stats"})"
        "\n",
        status + "\n"},
       {R"({"since":"2026-12-15T09:14:00Z","sessions":1,"served":42,"refused":0,"failed":0,)"
        R"("canceled":0,"chunks":0,"bytes":0,"models":[],"connected_s":0})",
        kStatusAnswer}},
      {"65,535 bytes and a line feed are read", {statusLineOfSize(65535) + "\n"}, {kStatusAnswer}},
      {"65,535 bytes without a line end, at the end", {statusLineOfSize(65535)}, {kStatusAnswer}},
      {"65,536 bytes and a line feed end the connection unanswered",
       {statusLineOfSize(65536) + "\n", status + "\n"},
       {}},
      {"a long line after a short one: the short one is answered",
       {status + "\n", statusLineOfSize(70000) + "\n"},
       {kStatusAnswer}},
  };
  for (const auto& c : cases) {
    FakeStatus fake;
    ScriptedConn conn(c.pieces);
    serveIPCConn(conn, fake);
    std::string expected;
    for (const auto& a : c.answers) expected += a + "\n";
    EXPECT_EQ(conn.written, expected) << c.name;
  }
}

TEST(ServeIPCConn, AFailedReadEndsTheConnectionAfterTheAnswersSoFar) {
  FakeStatus fake;
  ScriptedConn conn({R"({"cmd":"pause"})"
                     "\n"},
                    /*failAtEnd=*/true);
  serveIPCConn(conn, fake);
  EXPECT_EQ(conn.written, kStatusAnswer + "\n");
  EXPECT_EQ(fake.calls(), (std::vector<std::string>{"Pause", "Status"}));
}

// ---- The client's exchange ----

TEST(ExchangeIPC, SendsOneRequestLineAndReadsOneAnswer) {
  ScriptedConn conn({kStatusAnswer + "\n" + "junk after the answer"});
  auto r = exchangeIPC(conn, "sta\"tus");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(conn.written, "{\"cmd\":\"sta\\\"tus\"}\n");
  EXPECT_EQ(r->State, "connected");
  EXPECT_EQ(r->Models, (std::vector<std::string>{"llama3.2:3b", "qwen2.5:7b"}));
}

TEST(ExchangeIPC, FailuresComeBackWithoutAnAnswer) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "read answer: the agent closed the connection without answering"},
      {{"not json\n"}, "read answer: "},
      {{R"(["state"])"
        "\n"},
       "read answer: "},
      {{R"({"state":5})"
        "\n"},
       "read answer: "},
  };
  for (const auto& [pieces, prefix] : cases) {
    ScriptedConn conn(pieces);
    auto r = exchangeIPC(conn, "status");
    ASSERT_FALSE(r) << prefix;
    EXPECT_EQ(r.error().message().rfind(prefix, 0), 0u) << r.error().message();
  }
  // An answer without a line end is still one answer.
  ScriptedConn conn({R"({"state":"paused"})"});
  auto r = exchangeIPC(conn, "status");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->State, "paused");
}

// ---- The accept loop ----

TEST(AcceptRetry, DelaySeries) {
  Duration d{0};
  std::vector<long long> got;
  for (int i = 0; i < 11; ++i) {
    d = nextAcceptDelay(d);
    got.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  }
  EXPECT_EQ(got, (std::vector<long long>{5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000, 1000}));
}

// A listener that plays a script of outcomes and then waits until closed.
class FakeListener final : public IpcListener {
 public:
  // nullopt: a client arrives (with nothing to say); a text: that failure.
  explicit FakeListener(std::vector<std::optional<std::string>> script)
      : script_(script.begin(), script.end()) {}

  Result<std::unique_ptr<IpcConn>> accept(const Context&) override {
    std::unique_lock lock(mu_);
    if (!closed_ && script_.empty() && failForever_) return Unexpected(Error("boom"));
    cv_.wait(lock, [&] { return closed_ || !script_.empty(); });
    if (closed_) return Unexpected(Error("listener closed"));
    auto next = script_.front();
    script_.pop_front();
    if (next) return Unexpected(Error(*next));
    return std::make_unique<ScriptedConn>(std::vector<std::string>{});
  }
  void close() override {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  void failForever() { failForever_ = true; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::optional<std::string>> script_;
  bool closed_ = false;
  bool failForever_ = false;
};

// Runs serveIPC on its own thread with a wait that only records.
struct LoopRun {
  explicit LoopRun(IpcListener& listener, RetryWait wait = {}) {
    auto [c, cancel] = withCancel(Context::background());
    ctx = c;
    stop = cancel;
    if (!wait) {
      wait = [this](const Context&, Duration d) {
        std::lock_guard lock(mu);
        waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
        return true;
      };
    }
    done = std::async(std::launch::async,
                      [this, &listener, wait] { return serveIPC(ctx, listener, status, wait); });
  }
  Error finish() {
    stop();
    if (done.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "serveIPC did not return after its context ended";
      std::abort();  // a hung loop would hang the whole test binary anyway
    }
    return done.get();
  }

  FakeStatus status;
  Context ctx;
  CancelFunc stop;
  std::mutex mu;
  std::vector<long long> waits;
  std::future<Error> done;
};

TEST(AcceptRetry, TenFailuresInARowWaitLongerEachTimeUpToOneSecond) {
  LogCapture log;
  FakeListener listener(std::vector<std::optional<std::string>>(10, "boom"));
  LoopRun run(listener);
  ASSERT_TRUE(log.waitFor("ipc: accept error: boom; retrying in 1s", 10s));
  // The tenth line comes last; wait for it too.
  for (int i = 0; i < 500 && log.countPrefix("ipc: accept error: ") < 10; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(run.finish());
  const std::vector<std::string> expected = {
      "ipc: accept error: boom; retrying in 5ms",   "ipc: accept error: boom; retrying in 10ms",
      "ipc: accept error: boom; retrying in 20ms",  "ipc: accept error: boom; retrying in 40ms",
      "ipc: accept error: boom; retrying in 80ms",  "ipc: accept error: boom; retrying in 160ms",
      "ipc: accept error: boom; retrying in 320ms", "ipc: accept error: boom; retrying in 640ms",
      "ipc: accept error: boom; retrying in 1s",    "ipc: accept error: boom; retrying in 1s",
  };
  // Nothing is logged for the accept that failed because the loop ended.
  EXPECT_EQ(log.lines(), expected);
  EXPECT_EQ(run.waits, (std::vector<long long>{5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000}));
}

TEST(AcceptRetry, ASuccessStartsTheSeriesAgain) {
  LogCapture log;
  FakeListener listener({"a", "b", std::nullopt, "c"});
  LoopRun run(listener);
  ASSERT_TRUE(log.waitFor("ipc: accept error: c;", 10s));
  EXPECT_FALSE(run.finish());
  EXPECT_EQ(run.waits, (std::vector<long long>{5, 10, 5}));
}

TEST(AcceptRetry, EndingTheContextDuringTheWaitReturnsQuietly) {
  LogCapture log;
  FakeListener listener({});
  listener.failForever();
  // A wait that only the context can cut short.
  LoopRun run(listener, [](const Context& ctx, Duration) { return ctx.sleepFor(1h); });
  ASSERT_TRUE(log.waitFor("ipc: accept error: boom; retrying in 5ms", 10s));
  EXPECT_FALSE(run.finish());
  EXPECT_EQ(log.lines(), std::vector<std::string>{"ipc: accept error: boom; retrying in 5ms"});
}

// ---- The real pipe (a Unix socket on POSIX) ----

class IpcServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    address = testing::testControlAddress(dir.path());
    auto [c, cancel] = withCancel(Context::background());
    ctx = c;
    stop = cancel;
    done = std::async(std::launch::async, [this] { return startIPCServer(ctx, status, address); });
    // Ready once a client gets through.
    for (int i = 0; i < 1000; ++i) {
      if (done.wait_for(0s) == std::future_status::ready) break;
      if (connectIPC(Context::background(), address)) return;
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "the server did not come up at " << address;
  }

  void TearDown() override {
    if (done.valid()) {
      EXPECT_FALSE(stopServer()) << "the server failed";
    }
  }

  Error stopServer() {
    stop();
    if (done.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "startIPCServer did not return after its context ended";
      std::abort();
    }
    return done.get();
  }

  std::unique_ptr<IpcConn> connect() {
    auto [c, cancel] = withTimeout(Context::background(), 10s);
    auto conn = connectIPC(c, address);
    cancel();
    if (!conn) {
      ADD_FAILURE() << conn.error().message();
      return nullptr;
    }
    return std::move(*conn);
  }

  // Everything the server sends until it closes the connection.
  static std::string readToEnd(IpcConn& conn) {
    std::string out;
    char buf[4096];
    for (;;) {
      auto n = conn.read(buf);
      if (!n || *n == 0) return out;
      out.append(buf, *n);
    }
  }

  static std::string readLine(IpcConn& conn) {
    std::string out;
    char c;
    while (out.empty() || out.back() != '\n') {
      auto n = conn.read(std::span<char>(&c, 1));
      if (!n || *n == 0) return out;
      out.push_back(c);
    }
    return out;
  }

  TempDir dir;
  FakeStatus status;
  std::string address;
  Context ctx;
  CancelFunc stop;
  std::future<Error> done;
};

TEST_F(IpcServer, EveryCommandEndToEnd) {
  for (const char* cmd : {"status", "pause", "resume", "refresh"}) {
    auto r = dialIPC(Context::background(), address, cmd);
    ASSERT_TRUE(r) << cmd << ": " << r.error().message();
    EXPECT_EQ(encodeIpcResponse(*r), kStatusAnswer) << cmd;
  }
  auto r = dialIPC(Context::background(), address, "enroll");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->UserCode, "ABCD-EFGH");
  EXPECT_EQ(r->VerificationURI, "https://example.test/device");
  r = dialIPC(Context::background(), address, "Status");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->State, "error");
  EXPECT_EQ(r->Error, "unknown cmd: Status");
  EXPECT_EQ(status.calls(),
            (std::vector<std::string>{"Status", "Pause", "Status", "Resume", "Status", "Reconnect",
                                      "Status", "StartEnroll", "Status"}));
}

TEST_F(IpcServer, StatsOverTheRealTransport) {
  auto stats = dialStats(Context::background(), address);
  ASSERT_TRUE(stats) << stats.error().message();
  EXPECT_EQ(stats->Served, 42);
  EXPECT_EQ(stats->Since, "2026-12-15T09:14:00Z");
  auto fromDialer = statsDialerFor(address)(Context::background());
  ASSERT_TRUE(fromDialer) << fromDialer.error().message();
  EXPECT_EQ(fromDialer->Sessions, 1);
}

TEST_F(IpcServer, LinesOverTheRealTransport) {
  auto conn = connect();
  ASSERT_TRUE(conn);
  // Two requests in one write, a bad one and a CR LF one, answered in order.
  ASSERT_FALSE(
      conn->write("{\"cmd\":\"status\"}\n{\"cmd\":\"x\"}\nstatus\n{\"CMD\":\"status\"}\r\n"));
  EXPECT_EQ(readLine(*conn), kStatusAnswer + "\n");
  EXPECT_EQ(readLine(*conn), unknownCmd("x") + "\n");
  EXPECT_EQ(readLine(*conn), kBadRequest + "\n");
  EXPECT_EQ(readLine(*conn), kStatusAnswer + "\n");
  // The largest line is still read; one byte more closes the connection
  // without an answer.
  ASSERT_FALSE(conn->write(statusLineOfSize(65535) + "\n"));
  EXPECT_EQ(readLine(*conn), kStatusAnswer + "\n");
  // The server may close while this is still being written.
  (void)conn->write(statusLineOfSize(65536) + "\n" + R"({"cmd":"status"})" + "\n");
  EXPECT_EQ(readToEnd(*conn), "");
}

TEST_F(IpcServer, ConnectionsAreServedSideBySide) {
  status.holdEnroll();
  auto slow = std::async(std::launch::async,
                         [this] { return dialIPC(Context::background(), address, "enroll"); });
  ASSERT_TRUE(status.waitForCall("StartEnroll", 10s));
  // The enrollment blocks its connection only.
  auto r = dialIPC(Context::background(), address, "status");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->State, "connected");
  status.release();
  auto enrolled = slow.get();
  ASSERT_TRUE(enrolled) << enrolled.error().message();
  EXPECT_EQ(enrolled->UserCode, "ABCD-EFGH");
}

TEST_F(IpcServer, IdleClientsHoldOnlyTheirOwnConnections) {
  std::vector<std::unique_ptr<IpcConn>> idle;
  for (int i = 0; i < 16; ++i) {
    idle.push_back(connect());
    ASSERT_TRUE(idle.back());
  }
  auto r = dialIPC(Context::background(), address, "status");
  ASSERT_TRUE(r) << r.error().message();
  // Stopping does not wait for them to speak: their reads end with the
  // server's context, and each sees its connection closed.
  EXPECT_FALSE(stopServer());
  for (auto& c : idle) EXPECT_EQ(readToEnd(*c), "");
}

TEST_F(IpcServer, ASecondServerOnTheSameAddressFails) {
  if (testing::runningUnderWine()) {
    // Wine creates a pipe flagged FILE_FLAG_FIRST_PIPE_INSTANCE even when
    // instances of the name exist; Windows refuses it with access denied.
    GTEST_SKIP() << "under Wine the first pipe instance is not exclusive";
  }
  auto [c, cancel] = withCancel(Context::background());
  auto second =
      std::async(std::launch::async, [&, c = c] { return startIPCServer(c, status, address); });
  if (second.wait_for(30s) != std::future_status::ready) {
    cancel();
    FAIL() << "a second server started serving the same address";
  }
  Error e = second.get();
  ASSERT_TRUE(e);
  EXPECT_NE(e.message().find(address), std::string::npos) << e.message();
  // The first one serves on.
  auto r = dialIPC(Context::background(), address, "status");
  ASSERT_TRUE(r) << r.error().message();
  cancel();
}

TEST_F(IpcServer, ManyConnectionsDroppedWithoutARequestLeaveNothingBehind) {
  auto exchange = [&] {
    auto r = dialIPC(Context::background(), address, "status");
    ASSERT_TRUE(r) << r.error().message();
  };
  exchange();
  const testing::ProcessCounts before = testing::processCounts();
  if (before.handles < 0 || before.threads < 0) {
    GTEST_SKIP() << "this system does not tell a process's handle and thread counts";
  }
  // Under Wine a connection costs about 10 ms (thread, pipe instance and
  // events all go through the wineserver); a leak grows with every
  // connection, so a thousand show it as plainly there.
  const int kConnections = testing::runningUnderWine() ? 1000 : 10000;
  for (int i = 0; i < kConnections; ++i) {
    auto conn = connect();
    ASSERT_TRUE(conn) << "connection " << i;
  }
  // The last connections' tasks may still be ending; a new connection's
  // task reaps the finished ones.
  testing::ProcessCounts after;
  for (int i = 0; i < 500; ++i) {
    exchange();
    after = testing::processCounts();
    if (after.handles <= before.handles + 4 && after.threads <= before.threads + 2) break;
    std::this_thread::sleep_for(20ms);
  }
  std::printf("handles %ld -> %ld, threads %ld -> %ld after %d connections\n", before.handles,
              after.handles, before.threads, after.threads, kConnections);
  // One connection's worth of slack: the exchange that reaped the others.
  EXPECT_LE(after.handles, before.handles + 4);
  EXPECT_LE(after.threads, before.threads + 2);
}

TEST(IpcClient, NoAgentFailsAtOnceNamingTheAddress) {
  TempDir dir;
  const std::string address = testing::testControlAddress(dir.path());
  auto [ctx, cancel] = withTimeout(Context::background(), 60s);
  auto r = dialIPC(ctx, address, "status");
  ASSERT_FALSE(r);
  // Failed before its time ran out, and not because of it.
  EXPECT_FALSE(ctx.done());
  EXPECT_FALSE(isDeadlineExceeded(r.error()));
  EXPECT_NE(r.error().message().find(address + ": "), std::string::npos) << r.error().message();
  cancel();
}

}  // namespace
}  // namespace tw
