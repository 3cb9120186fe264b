#include "agent/app/agent_root.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent/app/settings_reader.hpp"
#include "agent/enroll/enroll.hpp"
#include "agent/secrets/selection.hpp"
#include "agent/update/update.hpp"
#include "base/env.hpp"
#include "net/websocket.hpp"
#include "support/env_guard.hpp"
#include "support/fake_account.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"
#include "support/release_signer.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_ws_server.hpp"
#include "support/wine.hpp"

namespace tw {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeAccount;
using testing::HttpExchange;
using testing::HttpTestServer;
using testing::LogCapture;

std::string tlsData(const std::string& name) {
  return envOr("TW_TEST_DATA", "tests/data") + "/tls/" + name;
}

// The agent's one trust, handed to each of its clients: a server whose
// certificate chains only to TW_CA_FILE's CA is reached by the broker's
// WebSocket, the account service's client and the updater's alike when the
// file is set, and by none of them otherwise. (The server answers the
// account's and the updater's requests with 400: that it saw them at all
// is what counts.)
TEST(AgentRoots, EveryClientTrustsTheCaFileBesideTheSystemsRoots) {
  // Wine's WinHTTP holds on to the loopback server's 400 answer (a body it
  // hands out late, a handle whose close waits), which stalls this test
  // there for minutes; under Wine the e2e test of the account service
  // behind TW_CA_FILE's CA shows the same through the real program.
  if (testing::runningUnderWine()) GTEST_SKIP() << "Wine's WinHTTP stalls on this server's answer";
  struct Case {
    const char* name;
    std::string caFile;
    bool reached;
    const char* logged;  // the start of a line logged, or ""
  };
  const Case cases[] = {
      {"no CA file", "", false, ""},
      {"the CA that issued the server's certificate", tlsData("ca.pem"), true, ""},
      {"a CA file that cannot be read", tlsData("missing.pem"), false, "TW_CA_FILE: "},
      {"a CA file that is not PEM", tlsData("README.md"), false, "TW_CA_FILE: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    const auto roots = agentRoots(Settings{.CAFile = c.caFile});
    // The system's roots count whatever the CA file.
    ASSERT_NE(roots, nullptr);
    if (*c.logged) {
      EXPECT_EQ(log.countPrefix(c.logged), 1u);
    } else {
      EXPECT_EQ(log.countPrefix("TW_CA_FILE"), 0u);
    }
    auto server = testing::startTlsWsServer({tlsData("localhost.pem"), tlsData("localhost.key")});
    const std::string base = "https://localhost:" + std::to_string(server->port());

    auto ws = net::dialWebSocket(Context(), server->url("/agent"), {.roots = roots});
    EXPECT_EQ(bool(ws), c.reached) << (ws ? "connected" : ws.error().message());
    EXPECT_EQ(bool(server->accept(c.reached ? 5000ms : 100ms)), c.reached);

    (void)newAuthClient(base, roots)->StartEnroll(Context(), "agent-1");
    // The updater's own client, asked directly: its answer's status is
    // enough (Wine's WinHTTP would wait for the rest of that 400 answer).
    Updater updater =
        newUpdater(base + "/manifest.json", testing::testReleaseKey().pubHex(), roots);
    auto manifest = updater.HTTP->send(Context(), {"GET", updater.ManifestURL, {}, ""});
    EXPECT_EQ(bool(manifest), c.reached) << (manifest ? "answered" : manifest.error().message());
    auto seen = server->plainRequests();
    ASSERT_EQ(seen.size(), c.reached ? 2u : 0u);
    if (c.reached) {
      EXPECT_EQ(seen[0].target, "/enroll/start");
      EXPECT_EQ(seen[1].target, "/manifest.json");
    }
  }
}

}  // namespace
}  // namespace tw

namespace tw {
namespace {

// Enrollment on request, through an agent's tracker, with the settings
// from the environment as the control pipe's "enroll" finds them: set after
// the agent started, as a changed setting is seen at the next request.
class EnrollOnRequestTest : public ::testing::Test {
 protected:
  void useAccount(const std::string& url) {
    env.set("TW_AUTH_URL", url);
    env.set("TW_SECRET_BACKEND", "file");
    env.set("TW_SECRET_FILE", dir.join("secret.json"));
    env.set("TW_AGENT_ID", "agent-on-request");
  }
  bool waitState(const std::string& state, std::chrono::milliseconds timeout) {
    auto until = Clock::now() + timeout;
    while (tracker.Status().State != state) {
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  testing::TempDir dir;
  testing::EnvGuard env;
  LogCapture log;
  AgentRoot root{readSettings(), readSettings};
  statusTracker& tracker = root.status();
};

TEST_F(EnrollOnRequestTest, AnswersAtOnceAndStoresTheTokenInTheBackground) {
  std::atomic<int> polls{0};
  FakeAccount account([&](const std::string& path, const json& body) {
    if (path == "/enroll/start") {
      EXPECT_EQ(body, json({{"agent_id", "agent-on-request"}}));
      return FakeAccount::Answer{
          200, R"({"device_code":"dc","user_code":"WXYZ-1234",)"
               R"("verification_uri":"https://example.test/device","interval":1})"};
    }
    return ++polls < 2 ? FakeAccount::Answer{202, "{}"}
                       : FakeAccount::Answer{200, R"({"refresh_token":"rt-on-request"})"};
  });
  useAccount(account.url());
  tracker.setError(Error("earlier failure"));
  auto start = tracker.StartEnroll();
  ASSERT_TRUE(start) << start.error().message();
  EXPECT_EQ(start->UserCode, "WXYZ-1234");
  EXPECT_EQ(start->VerificationURI, "https://example.test/device");
  EXPECT_EQ(tracker.Status().State, "connecting");
  EXPECT_EQ(tracker.Status().Error, "");
  ASSERT_TRUE(log.waitFor("device enrolled", 10s));
  auto stored = newSecretStore("agent-on-request", dir.join("secret.json"), "file")->GetRefresh();
  ASSERT_TRUE(stored);
  EXPECT_TRUE(*stored == "rt-on-request");
  EXPECT_EQ(tracker.Status().State, "connecting");  // the supervisor moves it on, not this
  EXPECT_EQ(log.countPrefix("enrollment did not complete"), 0u);
}

// The code expires while the task waits for its first poll.
TEST_F(EnrollOnRequestTest, ExpiredCodeIsLoggedWithItsValidityAndShown) {
  FakeAccount account([](const std::string& path, const json&) {
    if (path == "/enroll/start") {
      return FakeAccount::Answer{
          200, R"({"device_code":"dc","user_code":"LATE-0001","expires_in":1,"interval":2})"};
    }
    return FakeAccount::Answer{202, "{}"};
  });
  useAccount(account.url());
  auto start = tracker.StartEnroll();
  ASSERT_TRUE(start);
  ASSERT_TRUE(log.waitFor("enrollment did not complete: ", 10s));
  EXPECT_EQ(log.count("enrollment did not complete: context deadline exceeded "
                      "(code LATE-0001 was valid for 1s)"),
            1u);
  EXPECT_TRUE(waitState("error", 2s));
  EXPECT_EQ(tracker.Status().Error, "context deadline exceeded");
}

TEST_F(EnrollOnRequestTest, StartFailureIsReturnedAndShown) {
  std::string gone;
  {
    HttpTestServer s([](HttpExchange&) {});
    gone = s.url("");
  }
  useAccount(gone);
  auto start = tracker.StartEnroll();
  ASSERT_FALSE(start);
  EXPECT_EQ(tracker.Status().State, "error");
  EXPECT_EQ(tracker.Status().Error, start.error().message());
}

}  // namespace
}  // namespace tw
