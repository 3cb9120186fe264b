/*
 * Runs the agent's connection loop against a local WebSocket broker and a local HTTP server that
 * answers as Ollama, then checks what the broker receives, what is logged and which state the
 * tracker shows. The fixture tests prepare cfg and ollama first, start the loop on a second
 * thread, and then act as the broker: they accept a connection, read its hello and answer with a
 * welcome or a close. Pauses, reconnects and pretended sleep reach the loop through the shared
 * tracker and clock offset. The standby detector is also checked alone, on scripted readings.
 * Cancelling the life context is what lets the loop's thread be joined.
 */
#include "agent/relay/supervisor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent/core/status.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"
#include "support/ws_server.hpp"
#include "version.hpp"

namespace tw {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::HttpExchange;
using testing::HttpTestServer;
using testing::LogCapture;
using testing::WsServerConn;
using testing::WsTestServer;

// A token source whose answers the test sets.
class FakeTokens final : public TokenSource {
 public:
  // The call is counted before the enrolment check, so failed looks count too.
  // NotEnrolledWaitsQuietlyThenConnects relies on that to measure how often the loop retries.
  Result<std::string> Access(const Context&) override {
    ++accesses;
    std::lock_guard lock(mu);
    // The sentinel is wrapped in a message, so the loop has to recognise errNotEnrolled through
    // the wrapping to show "unenrolled" instead of an ordinary failure.
    if (!enrolled) return Unexpected(wrap("reading the refresh token", errNotEnrolled));
    return token;
  }
  // The new token replaces the stored one, so the next Access hands it out as well. The number
  // comes from the counter: the first refresh gives "refreshed-1", which lets a test see in the
  // hello how many refreshes came before it.
  Result<std::string> Refresh(const Context&) override {
    ++refreshes;
    std::lock_guard lock(mu);
    token = "refreshed-" + std::to_string(refreshes.load());
    return token;
  }
  void enroll(std::string t) {
    std::lock_guard lock(mu);
    enrolled = true;
    token = std::move(t);
  }
  // Atomic because tests read the counters while the loop's thread may be raising them; the mutex
  // covers only enrolled and token.
  std::atomic<int> accesses{0};
  std::atomic<int> refreshes{0};

 private:
  std::mutex mu;
  bool enrolled = false;
  std::string token;
};

class SupervisorTest : public ::testing::Test {
 protected:
  SupervisorTest() {
    cfg->BrokerURL = broker.url("/agent");
    cfg->AgentID = "agent-1";
    cfg->GPUName = "Test GPU <1>";
  }

  // The cancel has to come first, because runForever is given no stop token and the jthread's own
  // stop request would not reach it. The joinable check covers tests that joined the runner
  // themselves or never started it. Joining here, in the destructor's body, ends the loop before
  // the members it uses are destroyed.
  ~SupervisorTest() override {
    cancel();
    if (runner.joinable()) runner.join();
  }

  // Call this before runInBackground. The loop works on a reference to the client, and replacing
  // the pointer later could destroy the client under it.
  void useOllama(HttpTestServer& server) {
    ollama = std::make_shared<ollamaClient>(
        std::shared_ptr<net::HttpClient>(net::newPlainHttpClient()), server.url(""));
  }

  // The options move into the thread's closure and live as long as the loop does. The config,
  // client and tracker are passed by reference from the fixture, so a test finishes its setup of
  // them before this call.
  void runInBackground(SupervisorOptions options = {}) {
    runner = std::jthread([this, options = std::move(options)] {
      runForever(life, *cfg, *ollama, tracker, options);
    });
  }

  // Uptime readings whose total the test moves on, as a machine that slept.
  SupervisorOptions sleepyClocks() {
    return SupervisorOptions{
        .initialBackoff = 30s,  // a reconnect that waited for it would come too late
        .uptime =
            [this] {
              // Only the total is shifted while the awake part stays real, so the gap between the
              // two grows exactly as it does over a sleep. The offset stays in later readings, and
              // since the detector looks at growth, one change of slept counts as one sleep.
              UptimeReading r = readUptime();
              r.total += std::chrono::seconds(slept.load());
              return r;
            },
        .standbyCheck = 20ms};
  }
  // In seconds, and atomic because the test sets it while the loop's side reads it through the
  // uptime callback.
  std::atomic<std::int64_t> slept{0};

  // Accepts the agent's next connection and reads its hello.
  std::pair<std::shared_ptr<WsServerConn>, json> acceptHello(std::chrono::milliseconds t = 10s) {
    // A timeout gives a null connection, and a connection that sends nothing gives a null JSON
    // value, so callers assert the connection before they look at the hello.
    auto conn = broker.accept(t);
    if (!conn) return {};
    auto m = conn->receive();
    if (!m) return {conn, json()};
    // The raw text is kept because parsing loses the key order, the escapes and the final line
    // feed, which one test compares byte by byte.
    helloBytes = m->data;
    return {conn, json::parse(m->data)};
  }

  // The state follows a log line closely but not at once.
  bool waitState(const std::string& state, std::chrono::milliseconds timeout = 2s) {
    auto until = Clock::now() + timeout;
    while (tracker.Status().State != state) {
      // The deadline is looked at only after the state has been compared, so a state that is
      // already right succeeds whatever the timeout.
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  void welcome(WsServerConn& conn, json w = {{"t", "welcome"}, {"session", "s1"}}) {
    conn.send(w.dump());
  }

  // Declared first, so it is constructed before the other members and destroyed after them.
  LogCapture log;
  statusTracker tracker;
  WsTestServer broker;
  // The order of the two models matters: the hello, the "serving" line and the status are each
  // expected to list them as given here.
  HttpTestServer tags{[](HttpExchange& ex) {
    ex.respond(200, R"({"models":[{"name":"llama3:8b"},{"name":"qwen2:7b"}]})");
  }};
  std::shared_ptr<Config> cfg = std::make_shared<Config>();
  std::shared_ptr<ollamaClient> ollama = std::make_shared<ollamaClient>(
      std::shared_ptr<net::HttpClient>(net::newPlainHttpClient()), tags.url(""));
  // The parent of all the loop does in a test; runForever returns once it is cancelled.
  ContextWithCancel lifePair = withCancel(Context::background());
  Context life = lifePair.ctx;
  CancelFunc cancel = lifePair.cancel;
  // Attached to cfg; outlives the runner.
  std::unique_ptr<FakeTokens> fakeTokens;
  // The config gets a bare pointer and the fixture keeps ownership. Call it before the loop
  // starts, since cfg is not locked.
  FakeTokens* useFakeTokens() {
    fakeTokens = std::make_unique<FakeTokens>();
    cfg->TokenMgr = fakeTokens.get();
    return fakeTokens.get();
  }
  std::jthread runner;
  std::string helloBytes;
};

TEST_F(SupervisorTest, HelloWelcomeThenConnected) {
  cfg->SetToken("static-token");
  runInBackground();
  auto [conn, hello] = acceptHello();
  ASSERT_TRUE(conn);
  EXPECT_EQ(
      helloBytes,
      std::string(R"({"t":"hello","protocol":1,"token":"static-token","agent_id":"agent-1",)") +
          R"("agent_version":")" + version +
          R"(","capabilities":{"models":["llama3:8b","qwen2:7b"],"gpu":"Test GPU \u003c1\u003e",)"
          R"("vram_mb":0,"max_concurrency":1}})" +
          "\n");
  // No token travels in the handshake itself.
  EXPECT_FALSE(conn->handshake().header("Authorization"));
  // The hello alone does not count as connected; the state may change only after the welcome.
  EXPECT_EQ(tracker.Status().State, "connecting");
  // A max_concurrency of 0 must not leave the agent without a slot: the log line below shows it
  // raised to 1.
  welcome(*conn, {{"t", "welcome"}, {"session", "s-42"}, {"max_concurrency", 0}});
  ASSERT_TRUE(log.waitFor("connected: ", 5s));
  EXPECT_EQ(log.count("connected: session=s-42 max_concurrency=1"), 1u);
  EXPECT_EQ(log.count("serving 2 local model(s): llama3:8b, qwen2:7b"), 1u);
  EXPECT_TRUE(waitState("connected"));
  EXPECT_EQ(tracker.Status().Models, (std::vector<std::string>{"llama3:8b", "qwen2:7b"}));
  EXPECT_TRUE(ollama->hasModel("qwen2:7b"));

  // Stopping the agent ends the session; no further attempt.
  cancel();
  // Joining before counting makes sure the loop has written its last line, so the count is final.
  runner.join();
  EXPECT_EQ(log.countPrefix("tunnel closed: "), 1u);
  // The default back-off starts at one second, so 1.5 s is long enough for an unwanted second
  // attempt to show up.
  EXPECT_FALSE(broker.accept(1500ms));
}

TEST_F(SupervisorTest, OllamaDownGivesNullModelsAndRefusals) {
  std::string down;
  {
    // The server lives only for this block. Its address stays well formed, but nothing listens
    // there once the block ends, so listing the models fails.
    HttpTestServer gone([](HttpExchange&) {});
    down = gone.url("");
  }
  ollama = std::make_shared<ollamaClient>(
      std::shared_ptr<net::HttpClient>(net::newPlainHttpClient()), down);
  runInBackground();
  auto [conn, hello] = acceptHello();
  ASSERT_TRUE(conn);
  // Null means the list could not be fetched, while an empty list means Ollama answered and has no
  // models. EmptyModelListIsAnEmptyListInTheHello covers the other half.
  EXPECT_TRUE(hello["capabilities"]["models"].is_null());
  EXPECT_EQ(log.countPrefix("warning: could not list local models: "), 1u);
  EXPECT_EQ(log.count("no local models found \xe2\x80\x94 run 'ollama pull <model>' on this "
                      "machine, then use the tray's \"Refresh models\""),
            1u);
  welcome(*conn);
  // The session is still served without a model list, and a request is answered with a refusal
  // instead of being dropped.
  conn->send(R"({"t":"req","id":"r","op":"chat","payload":{"model":"llama3:8b"}})");
  auto m = conn->receive();
  ASSERT_TRUE(m);
  EXPECT_EQ(json::parse(m->data)["code"], "model_unavailable");
}

TEST_F(SupervisorTest, EmptyModelListIsAnEmptyListInTheHello) {
  HttpTestServer none([](HttpExchange& ex) { ex.respond(200, R"({"models":[]})"); });
  useOllama(none);
  runInBackground();
  auto [conn, hello] = acceptHello();
  ASSERT_TRUE(conn);
  EXPECT_EQ(hello["capabilities"]["models"], json::array());
  EXPECT_EQ(log.countPrefix("no local models found"), 1u);
  // An empty answer is not a failure, so the hint to pull a model appears without the warning that
  // goes with a failed listing.
  EXPECT_EQ(log.countPrefix("warning: "), 0u);
}

// A broker that takes the hello and never answers: the attempt ends after
// the welcome's time limit with a line that says so, and the back-off
// brings the next attempt.
TEST_F(SupervisorTest, WelcomeThatNeverComesEndsTheAttempt) {
  cfg->SetToken("static-token");
  runner = std::jthread([this] {
    runForever(life, *cfg, *ollama, tracker, SupervisorOptions{.welcomeTimeout = 300ms});
  });
  auto [first, hello] = acceptHello();
  ASSERT_TRUE(first);
  ASSERT_TRUE(log.waitFor("tunnel closed: no welcome from the broker within 300ms", 3s));
  EXPECT_TRUE(waitState("error"));
  EXPECT_EQ(tracker.Status().Error, "no welcome from the broker within 300ms");
  // No welcome was sent on the first connection, so only the time limit can have brought this one,
  // after the default first wait of one second.
  auto [second, again] = acceptHello(5s);
  ASSERT_TRUE(second) << "no attempt after the first one timed out";
  welcome(*second);
  EXPECT_TRUE(log.waitFor("connected: ", 5s));
}

// Woken from standby, the agent drops the session at once (its connection
// is most likely dead) and dials again without the back-off's wait.
TEST_F(SupervisorTest, WakingFromStandbyEndsTheSessionAndDialsAtOnce) {
  cfg->SetToken("static-token");
  runInBackground(sleepyClocks());
  auto [first, hello] = acceptHello();
  ASSERT_TRUE(first);
  welcome(*first);
  ASSERT_TRUE(log.waitFor("connected: ", 5s));
  // Adds 3600 s to the total at once while the awake time runs on, which the log shows as 1h0m0s.
  slept = 3600;
  ASSERT_TRUE(log.waitFor("woke from standby after 1h0m0s \xe2\x80\x94 reconnecting now", 5s));
  ASSERT_TRUE(first->waitClosed(5s));
  // Ten seconds is well under the 30 s back-off set by sleepyClocks, so a connection in this time
  // proves that the wait was skipped.
  auto [second, again] = acceptHello(10s);
  ASSERT_TRUE(second) << "no attempt within the back-off";
  EXPECT_EQ(log.count("woke from standby after 1h0m0s \xe2\x80\x94 reconnecting now"), 1u);
}

// Woken while waiting out the back-off after a failed attempt: the wait
// ends at once.
TEST_F(SupervisorTest, WakingFromStandbyEndsTheBackOff) {
  cfg->SetToken("static-token");
  runInBackground(sleepyClocks());
  auto [first, hello] = acceptHello();
  ASSERT_TRUE(first);
  first->close(1011, "going away");
  // The line marks the end of the session, so the wake below falls into the back-off and not into
  // a live connection.
  ASSERT_TRUE(log.waitFor("tunnel closed: ", 5s));
  slept = 600;
  auto [second, again] = acceptHello(10s);
  ASSERT_TRUE(second) << "the back-off was waited out";
  EXPECT_EQ(log.count("woke from standby after 10m0s \xe2\x80\x94 reconnecting now"), 1u);
}

// The agent steps aside on its own: the session closes, serving waits
// whatever the user's Resume says, what serving needed is let go once, and
// serving comes back when the reason has gone.
TEST_F(SupervisorTest, SteppingAsideClosesTheSessionUntilTheReasonGoes) {
  cfg->SetToken("static-token");
  std::atomic<int> pauses{0};
  SupervisorOptions options;
  options.onPaused = [&](const Context&) { ++pauses; };
  runInBackground(options);
  auto [first, hello] = acceptHello();
  ASSERT_TRUE(first);
  welcome(*first);
  ASSERT_TRUE(log.waitFor("connected: ", 5s));
  tracker.autoPause("game.exe");
  ASSERT_TRUE(first->waitClosed(5s));
  ASSERT_TRUE(log.waitFor("tunnel closed: ", 5s));
  EXPECT_TRUE(waitState("paused"));
  tracker.Resume();  // the user's Resume does not override a running game
  auto [none, nothing] = acceptHello(1500ms);
  EXPECT_FALSE(none) << "connected while stepping aside";
  // Counted after the 1.5 s in which nothing connected: the callback runs once for a pause, not on
  // each pass of the waiting loop.
  EXPECT_EQ(pauses, 1);
  tracker.autoResume();
  auto [second, again] = acceptHello(5s);
  ASSERT_TRUE(second);
  EXPECT_EQ(pauses, 1);
}

// A pause that begins during a session, or while the loop waits out a long
// back-off after a broker closed the session, is heard at once: what serving
// needed goes back within 3 s of the pause, not when the back-off is over.
struct PauseCase {
  const char* name;
  bool stepAside;      // the agent steps aside; otherwise the user's Pause
  bool duringBackOff;  // the broker closed the session before the pause
};

class SupervisorPauseTest : public SupervisorTest,
                            public ::testing::WithParamInterface<PauseCase> {};

TEST_P(SupervisorPauseTest, GivesTheGpuBackWithoutWaitingOutTheBackOff) {
  const PauseCase& c = GetParam();
  cfg->SetToken("static-token");
  // Guards unloadedAt and unloads, which the callback writes outside the test's thread.
  std::mutex mu;
  std::optional<Clock::time_point> unloadedAt;
  int unloads = 0;
  // Thirty seconds: the back-off at its longest, from the first close on.
  SupervisorOptions options{.initialBackoff = 30s};
  options.onPaused = [&](const Context&) {
    std::lock_guard lock(mu);
    // Only the first call sets the time, so a repeated call cannot hide a late or early one; the
    // counter records the repeats.
    if (!unloadedAt) unloadedAt = Clock::now();
    ++unloads;
  };
  runInBackground(options);
  auto [conn, hello] = acceptHello();
  ASSERT_TRUE(conn);
  welcome(*conn);
  ASSERT_TRUE(log.waitFor("connected: ", 5s));
  if (c.duringBackOff) {
    conn->close(1011, "going away");
    ASSERT_TRUE(log.waitFor("tunnel closed: ", 5s));
    std::this_thread::sleep_for(200ms);  // well into the wait
  }

  // Taken before the pause is requested, so the measured time includes the whole reaction.
  const auto pausedAt = Clock::now();
  if (c.stepAside) {
    tracker.autoPause("game.exe");
  } else {
    tracker.Pause();
  }
  // The lock is held only for the look and dropped before the sleep, so the callback can get in
  // between two looks.
  for (auto until = pausedAt + 3s; Clock::now() < until;) {
    {
      std::lock_guard lock(mu);
      if (unloadedAt) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  {
    std::lock_guard lock(mu);
    ASSERT_TRUE(unloadedAt) << "nothing given back within 3 s of the pause";
    EXPECT_LT(*unloadedAt - pausedAt, 3s);
  }
  EXPECT_TRUE(waitState("paused"));
  EXPECT_FALSE(broker.accept(500ms)) << "dialled while paused";
  cancel();
  runner.join();
  // Read without the lock, which is possible because the loop has been joined. By now a second
  // unload, if the loop made one, would be counted.
  EXPECT_EQ(unloads, 1);
}

// The names become part of the test names, so they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Pauses, SupervisorPauseTest,
                         ::testing::Values(PauseCase{"UserPauseDuringTheSession", false, false},
                                           PauseCase{"SteppingAsideDuringTheSession", true, false},
                                           PauseCase{"UserPauseDuringTheBackOff", false, true},
                                           PauseCase{"SteppingAsideDuringTheBackOff", true, true}),
                         [](const ::testing::TestParamInfo<PauseCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(StandbyDetector, SleepIsTheTotalThatGrewBeyondTheAwakeTime) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> readings;  // awake, total (seconds)
    std::vector<std::optional<int>> slept;      // per look after the first
  };
  // Sleep is the growth of the total minus the growth of the awake time. From {10, 10} to {12, 17}
  // that is 7 - 2 = 5 s, which is still noise; {12, 18} gives 6 s and counts. After a sleep the
  // next look compares with the latest reading, so 612 to 614 adds nothing.
  const std::vector<Case> cases = {
      {"awake all along", {{10, 10}, {12, 12}, {14, 14}}, {std::nullopt, std::nullopt}},
      {"an hour's sleep", {{10, 10}, {12, 3612}}, {3600}},
      {"at the threshold is noise", {{10, 10}, {12, 17}}, {std::nullopt}},
      {"just past it counts", {{10, 10}, {12, 18}}, {6}},
      {"counted once", {{10, 10}, {12, 612}, {14, 614}}, {600, std::nullopt}},
  };
  for (const Case& c : cases) {
    std::size_t i = 0;
    // Each look takes the next reading in order, so a case needs one reading more than it has
    // expected results, the extra one being for the first look.
    StandbyDetector d([&] {
      auto [awake, total] = c.readings[i++];
      return UptimeReading{std::chrono::seconds(awake), std::chrono::seconds(total)};
    });
    EXPECT_FALSE(d.slept()) << c.name << ": the first look only reads";
    for (const auto& want : c.slept) {
      auto got = d.slept();
      if (want) {
        ASSERT_TRUE(got) << c.name;
        EXPECT_EQ(*got, std::chrono::seconds(*want)) << c.name;
      } else {
        EXPECT_FALSE(got) << c.name;
      }
    }
  }
}

TEST_F(SupervisorTest, UndecodableWelcomeClosesWith1007) {
  // serveOnce blocks until its attempt is over, so it needs a thread of its own while the test
  // acts as the broker. The local jthread joins at the end of the test, before the fixture is torn
  // down.
  std::jthread attempt([&] {
    Error err = serveOnce(life, *cfg, *ollama, tracker);
    EXPECT_TRUE(err);
  });
  auto [conn, hello] = acceptHello();
  ASSERT_TRUE(conn);
  conn->send(R"({"max_concurrency":"two"})");
  auto closed = conn->waitClosed(5s);
  ASSERT_TRUE(closed);
  EXPECT_TRUE(closed->closeFrame);
  // 1007 is the WebSocket status for data that does not fit its type. Here the number arrives as a
  // string, and the broker is told so in a proper close frame.
  EXPECT_EQ(closed->code, 1007);
}

TEST_F(SupervisorTest, RejectedTokenIsRefreshedOnceAndSentNext) {
  FakeTokens* tokens = useFakeTokens();
  tokens->enroll("first");
  runInBackground();
  auto [c1, h1] = acceptHello();
  ASSERT_TRUE(c1);
  EXPECT_EQ(h1["token"], "first");
  c1->close(4401, "token rejected");
  auto [c2, h2] = acceptHello(5s);
  ASSERT_TRUE(c2);
  // The refresh has to happen before the second hello is built, so the counter is settled once
  // that hello has arrived.
  EXPECT_EQ(tokens->refreshes, 1);
  EXPECT_EQ(h2["token"], "refreshed-1");
  EXPECT_EQ(log.countPrefix("tunnel closed: "), 1u);
}

// A fixed token has nothing to refresh, so the same one is offered again. The close comes after
// the welcome here, unlike in the test above.
TEST_F(SupervisorTest, StaticTokenIsPresentedAgainAfter4401) {
  cfg->SetToken("static");
  runInBackground();
  auto [c1, h1] = acceptHello();
  ASSERT_TRUE(c1);
  welcome(*c1);
  c1->close(4401, "");
  auto [c2, h2] = acceptHello(5s);
  ASSERT_TRUE(c2);
  EXPECT_EQ(h2["token"], "static");
}

TEST_F(SupervisorTest, NotEnrolledWaitsQuietlyThenConnects) {
  FakeTokens* tokens = useFakeTokens();
  runInBackground();
  // With a look each second, 2.5 s covers those at 0, 1 and 2 s; a fourth is tolerated for timing.
  std::this_thread::sleep_for(2500ms);
  EXPECT_GE(tokens->accesses, 3);
  EXPECT_LE(tokens->accesses, 4);
  EXPECT_EQ(tracker.Status().State, "unenrolled");
  EXPECT_EQ(log.count("not enrolled \xe2\x80\x94 waiting for enrollment (retrying quietly every "
                      "second; this line repeats at most every 10m0s)"),
            1u);
  EXPECT_EQ(log.countPrefix("tunnel closed"), 0u);
  tokens->enroll("fresh");
  auto [conn, hello] = acceptHello(3s);
  ASSERT_TRUE(conn);
  EXPECT_EQ(hello["token"], "fresh");
}

TEST_F(SupervisorTest, PendingEnrollmentKeepsConnecting) {
  useFakeTokens();  // never enrolled: the enrollment is still under way
  // The state is set before the loop starts, and the loop must leave it alone. Without it, the
  // same missing enrolment shows as "unenrolled", as in the test above.
  tracker.setState(kStateConnecting);
  runInBackground();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(tracker.Status().State, "connecting");
}

TEST_F(SupervisorTest, PauseEndsTheSessionAndResumeReconnects) {
  runInBackground();
  auto [c1, h1] = acceptHello();
  ASSERT_TRUE(c1);
  welcome(*c1);
  ASSERT_TRUE(log.waitFor("connected: ", 5s));
  tracker.Pause();
  auto closed = c1->waitClosed(2s);
  ASSERT_TRUE(closed);
  EXPECT_FALSE(closed->closeFrame);  // closed at once, no handshake
  ASSERT_TRUE(log.waitFor("tunnel closed: ", 2s));
  EXPECT_TRUE(waitState("paused"));
  EXPECT_FALSE(broker.accept(2s));  // no attempt while paused
  EXPECT_EQ(tracker.Status().State, "paused");
  tracker.Resume();
  auto [c2, h2] = acceptHello(3s);
  EXPECT_TRUE(c2);
}

TEST_F(SupervisorTest, ReconnectShowsTheErrorAndListsModelsAgain) {
  runInBackground();
  auto [c1, h1] = acceptHello();
  ASSERT_TRUE(c1);
  welcome(*c1);
  ASSERT_TRUE(log.waitFor("connected: ", 5s));
  tracker.Reconnect();
  ASSERT_TRUE(log.waitFor("tunnel closed: ", 2s));
  EXPECT_TRUE(waitState("error"));
  auto status = tracker.Status();
  EXPECT_EQ(status.State, "error");
  EXPECT_FALSE(status.Error.empty());
  auto [c2, h2] = acceptHello(5s);
  ASSERT_TRUE(c2);
  // One listing for each of the two attempts: the model list is fetched anew for every hello, not
  // kept from the first session.
  EXPECT_EQ(tags.requests().size(), 2u);
}

TEST_F(SupervisorTest, UnreachableBrokerBacksOffAndShowsTheError) {
  std::string closedUrl;
  {
    WsTestServer gone;
    closedUrl = gone.url("/agent");
  }
  cfg->BrokerURL = closedUrl;
  runInBackground();
  std::this_thread::sleep_for(3500ms);  // attempts at 0, 1 and 3 s
  // The waits are 1 s and then 2 s, so the third attempt fails at about 3 s, and 3.5 s leaves room
  // for it without reaching a fourth.
  EXPECT_EQ(log.countPrefix("tunnel closed: "), 3u);
  EXPECT_EQ(tracker.Status().State, "error");
  EXPECT_FALSE(tracker.Status().Error.empty());
}

}  // namespace
}  // namespace tw
