/*
 * Runs device enrollment and token refresh over real HTTP against a fake account service, with an
 * in-memory store for the refresh token. Enrollment asks for a device code, then polls until a
 * refresh token arrives and is stored; the token manager reads that token, exchanges it for an
 * access token and stores a rotated one if the answer brings it. The store is the state both
 * halves share: tests seed it or make it fail before a call, then look at what the call left
 * there. The fake account's handler chooses each answer, and its recorded requests show what was
 * sent, or that nothing was.
 */
#include "agent/enroll/enroll.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "agent/core/status.hpp"
#include "agent/enroll/token_manager.hpp"
#include "support/env_guard.hpp"
#include "support/fake_account.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tw {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::HttpExchange;
using testing::HttpTestServer;
using testing::LogCapture;

// A store in memory that can be told to fail.
class MemoryStore final : public SecretStore {
 public:
  // An empty token is returned as a success, not as an error. That is how a machine that was never
  // enrolled looks to the token manager, while failGet stands for a store that cannot be read.
  Result<std::string> GetRefresh() override {
    std::lock_guard lock(mu);
    ++gets;
    if (failGet) return Unexpected(Error("store unreadable"));
    return token;
  }
  // A refused write is counted in sets but leaves the old token in place, so a test can tell a
  // failed write from one that was never tried.
  Error SetRefresh(std::string_view t) override {
    std::lock_guard lock(mu);
    ++sets;
    if (failSet) return Error("store refused");
    token = std::string(t);
    return {};
  }
  // Guards the fields only inside the two methods. The tests touch them directly, so they must do
  // so before a call starts or after it has returned.
  std::mutex mu;
  std::string token;
  bool failGet = false;
  bool failSet = false;
  int gets = 0;
  int sets = 0;
};

using testing::FakeAccount;

// A zero poll leaves the interval to the service's answer; any other value given here replaces it.
// The result is a shared pointer because tokenManager takes the client in that form.
std::shared_ptr<authClient> clientFor(const std::string& base, Duration poll = {}) {
  net::HttpClientOptions o;
  o.timeout = kAuthTimeout;
  return std::make_shared<authClient>(base, std::shared_ptr<net::HttpClient>(net::newHttpClient(o)),
                                      poll);
}

TEST(AuthClient, StartEnrollReadsTheAnswerWithDefaults) {
  struct Case {
    std::string body;
    int status;
    Duration interval, expires;
    std::string user;
  };
  // An interval or lifetime that is missing, zero, negative or not a number falls back to 1 s and
  // 900 s. Without the lower bound, an interval of 0 would have the client poll with no pause.
  const std::vector<Case> cases = {
      {R"({"device_code":"d","user_code":"U-1","verification_uri":"https://v","interval":5,"expires_in":600})",
       200, 5s, 600s, "U-1"},
      {R"({"device_code":"d","user_code":"U-2"})", 200, 1s, 900s, "U-2"},
      {R"({"interval":0,"expires_in":0})", 200, 1s, 900s, ""},
      {R"({"interval":-3,"expires_in":-1})", 200, 1s, 900s, ""},
      {R"({"interval":"5","user_code":7})", 200, 1s, 900s, ""},  // wrong types stay empty
      {"<html>oops</html>", 500, 1s, 900s, ""},                  // the status is not examined
  };
  for (const auto& c : cases) {
    FakeAccount account([&](const std::string&, const json&) {
      return FakeAccount::Answer{c.status, c.body};
    });
    auto start = clientFor(account.url())->StartEnroll(Context::background(), "agent-7");
    ASSERT_TRUE(start) << c.body;
    EXPECT_EQ(start->interval, c.interval) << c.body;
    EXPECT_EQ(start->ExpiresIn, c.expires) << c.body;
    EXPECT_EQ(start->UserCode, c.user);
    auto reqs = account.requests();
    // Stops the test before reqs[0] is read if no request arrived, and also catches a request sent
    // twice.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/enroll/start");
    EXPECT_EQ(reqs[0].body, R"({"agent_id":"agent-7"})");
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
    // Enrolling is how the machine gets its first token, so the request has none to send.
    EXPECT_FALSE(reqs[0].header("Authorization"));
  }
}

// The 250 ms given to the client beats the 9 s in the answer. The base URL is joined to the path
// as it stands, so a base ending in a slash gives "//enroll/start".
TEST(AuthClient, FixedPollIntervalWinsAndTrailingSlashIsKept) {
  FakeAccount account([](const std::string&, const json&) {
    return FakeAccount::Answer{200, R"({"interval":9})"};
  });
  auto start = clientFor(account.url() + "/", 250ms)->StartEnroll(Context::background(), "a");
  ASSERT_TRUE(start);
  EXPECT_EQ(start->interval, 250ms);
  EXPECT_EQ(account.requests().at(0).target, "//enroll/start");
}

TEST(AuthClient, UnreachableServiceAndBadUrlAreErrors) {
  std::string gone;
  {
    // The server lives only in this block. Once it is destroyed, gone holds an address where
    // nothing listens any more, which makes the connection fail without relying on a fixed port.
    HttpTestServer s([](HttpExchange&) {});
    gone = s.url("");
  }
  auto start = clientFor(gone)->StartEnroll(Context::background(), "a");
  ASSERT_FALSE(start);
  // Looks only for the path, because the rest of the message depends on the transport and the
  // platform.
  EXPECT_NE(start.error().message().find("/enroll/start"), std::string::npos)
      << start.error().message();
  EXPECT_FALSE(clientFor("not a url")->StartEnroll(Context::background(), "a"));
}

TEST(AuthClient, PollWaitsAnIntervalAndStoresTheToken) {
  LogCapture log;
  int polls = 0;
  FakeAccount account([&](const std::string& path, const json& body) {
    EXPECT_EQ(path, "/enroll/poll");
    EXPECT_EQ(body, json({{"device_code", "dev-1"}}));
    // The first two polls are answered 202, which means not confirmed yet, and the third brings
    // the token. With a wait before each poll that takes at least 3 x 200 ms; a first poll sent at
    // once would finish after about 400 ms and fail the check below.
    return ++polls < 3 ? FakeAccount::Answer{202, "{}"}
                       : FakeAccount::Answer{200, R"({"refresh_token":"rt-1"})"};
  });
  MemoryStore store;
  EnrollStart s{.DeviceCode = "dev-1", .interval = 200ms};
  auto begin = Clock::now();
  Error err = clientFor(account.url())->PollAndStore(Context::background(), store, s);
  auto took = Clock::now() - begin;
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(store.token, "rt-1");
  EXPECT_EQ(polls, 3);
  EXPECT_GE(took, 600ms);  // the first poll comes one interval after the start
  EXPECT_EQ(log.count("device enrolled"), 1u);
}

TEST(AuthClient, PollEndsOnRefusalCancelOrStoreFailure) {
  struct Case {
    int status;
    std::string body;
    bool failStore;
    bool cancel;
    std::string error;
  };
  // Any status here other than 200 and 202 ends the polling at once, 429 included, and is named in
  // the error. A token that arrives but cannot be stored ends it too, with the store's own error.
  const std::vector<Case> cases = {
      {400, R"({"error":"expired_token"})", false, false, "enroll poll failed: status 400"},
      {429, "", false, false, "enroll poll failed: status 429"},
      {200, R"({"refresh_token":"x"})", true, false, "store refused"},
      {202, "{}", false, true, "context canceled"},
  };
  for (const auto& c : cases) {
    FakeAccount account([&](const std::string&, const json&) {
      return FakeAccount::Answer{c.status, c.body};
    });
    MemoryStore store;
    store.failSet = c.failStore;
    auto [ctx, cancel] = withCancel(Context::background());
    // Declared outside the if so that it lives through the poll. Inside, its destructor would join
    // at the closing brace, and the cancel would already have happened before PollAndStore began.
    std::jthread canceller;
    if (c.cancel) {
      // The thread keeps its own copy of the cancel function. Its 300 ms are far shorter than the
      // 10 s interval of this row, so the cancel falls within the first wait.
      canceller = std::jthread([cc = cancel] {
        std::this_thread::sleep_for(300ms);
        cc();
      });
    }
    // The cancel lands in the wait before the first poll, which then
    // never goes out: a cancel during a poll would end it with the
    // transport's error instead ("POST ...: context canceled").
    const auto interval = c.cancel ? 10s : 100ms;
    Error err = clientFor(account.url())
                    ->PollAndStore(ctx, store, {.DeviceCode = "d", .interval = interval});
    EXPECT_EQ(err.message(), c.error);
    EXPECT_EQ(store.token, "");
    if (c.cancel) {
      EXPECT_TRUE(account.requests().empty());
    }
  }
}

TEST(AuthClient, ConfirmedWithoutATokenStoresAnEmptyOne) {
  FakeAccount account([](const std::string&, const json&) {
    return FakeAccount::Answer{200, "{}"};
  });
  MemoryStore store;
  // A token is already there, so the test can see that the empty one replaces it; sets shows that
  // this came from a single write.
  store.token = "old";
  Error err =
      clientFor(account.url())->PollAndStore(Context::background(), store, {.interval = 10ms});
  EXPECT_FALSE(err);
  EXPECT_EQ(store.sets, 1);
  EXPECT_EQ(store.token, "");
}

// GoogleTest builds a new fixture for each test, so each starts with an empty store. Managers made
// within one test share that store but keep their own access token.
class TokenManagerTest : public ::testing::Test {
 protected:
  std::shared_ptr<tokenManager> managerFor(FakeAccount& account) {
    return std::make_shared<tokenManager>(clientFor(account.url()), store);
  }
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
};

TEST_F(TokenManagerTest, NotEnrolledWithoutAnyTraffic) {
  // The service would answer 500, so a request sent by mistake would also show up as an error
  // other than errNotEnrolled.
  FakeAccount account([](const std::string&, const json&) { return FakeAccount::Answer{500, ""}; });
  auto m = managerFor(account);
  auto a = m->Access(Context::background());
  ASSERT_FALSE(a);
  EXPECT_TRUE(is(a.error(), errNotEnrolled));
  auto r = m->Refresh(Context::background());
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), errNotEnrolled));
  EXPECT_TRUE(account.requests().empty());
}

// A token counts as fresh while more than 120 s are left. With 121 s the first access exchanges
// and the next two reuse the token, provided that the three calls finish within a second; with 120
// s each access exchanges again. A missing expires_in behaves like 0.
TEST_F(TokenManagerTest, FreshTokenIsReusedUntilTwoMinutesAreLeft) {
  struct Case {
    std::string answer;
    int exchangesForThreeAccesses;
  };
  const std::vector<Case> cases = {
      {R"({"access_token":"at","expires_in":3600})", 1},
      {R"({"access_token":"at","expires_in":121})", 1},
      {R"({"access_token":"at","expires_in":120})", 3},  // exactly 120 s left is not fresh
      {R"({"access_token":"at","expires_in":0})", 3},
      {R"({"access_token":"at"})", 3},
  };
  for (const auto& c : cases) {
    FakeAccount account([&](const std::string& path, const json& body) {
      EXPECT_EQ(path, "/token");
      EXPECT_EQ(body, json({{"refresh_token", "rt"}}));
      return FakeAccount::Answer{200, c.answer};
    });
    store->token = "rt";
    // A new manager for each row, since a token kept from the row before could still be fresh and
    // save an exchange.
    tokenManager m(clientFor(account.url()), store);
    for (int i = 0; i < 3; ++i) {
      auto a = m.Access(Context::background());
      ASSERT_TRUE(a);
      EXPECT_EQ(*a, "at");
    }
    // Token() gives the last token received whether or not it is still fresh, as the rows with no
    // lifetime left show.
    EXPECT_EQ(m.Token(), "at");
    EXPECT_EQ(static_cast<int>(account.requests().size()), c.exchangesForThreeAccesses) << c.answer;
  }
}

TEST_F(TokenManagerTest, RotationIsStoredBeforeTheAccessTokenIsPublished) {
  FakeAccount account([](const std::string&, const json&) {
    return FakeAccount::Answer{200,
                               R"({"access_token":"at2","refresh_token":"rt2","expires_in":900})"};
  });
  store->token = "rt1";
  auto m = managerFor(account);
  // The exchange sends rt1 and gets rt2 back. The store must hold rt2 before at2 becomes visible,
  // so no caller works with an access token whose new refresh token has been lost.
  auto r = m->Refresh(Context::background());
  ASSERT_TRUE(r);
  EXPECT_EQ(store->token, "rt2");
  EXPECT_EQ(m->Token(), "at2");

  // When the rotated token cannot be kept, nothing is published: the
  // access token of the last good exchange stays.
  store->failSet = true;
  auto failed = m->Refresh(Context::background());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "store refused");
  EXPECT_EQ(m->Token(), "at2");
  EXPECT_EQ(store->token, "rt2");
}

TEST_F(TokenManagerTest, NoRotationKeepsTheStoredToken) {
  FakeAccount account([](const std::string&, const json&) {
    return FakeAccount::Answer{200, R"({"access_token":"at","expires_in":900})"};
  });
  store->token = "rt";
  ASSERT_TRUE(managerFor(account)->Refresh(Context::background()));
  EXPECT_EQ(store->token, "rt");
  // Without a refresh_token in the answer the store is not written at all, not even with the same
  // value.
  EXPECT_EQ(store->sets, 0);
}

TEST_F(TokenManagerTest, FailedExchangesLeaveTheOldState) {
  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  // An exchange succeeds only with an access_token in a readable answer. A 200 without one, or
  // with a body that is not JSON, therefore fails with "status 200" in its message.
  const std::vector<Case> cases = {
      {401, R"({"error":"invalid_grant"})", "token exchange failed: status 401"},
      {200, R"({"expires_in":900})", "token exchange failed: status 200"},
      {200, "not json", "token exchange failed: status 200"},
      {503, "", "token exchange failed: status 503"},
  };
  for (const auto& c : cases) {
    // The first exchange gives the token that the failed one must leave.
    std::atomic<bool> first{true};
    FakeAccount account([&](const std::string&, const json&) {
      // exchange(false) returns true only once, so the first request gets the good answer and
      // later ones the row's failure.
      if (first.exchange(false)) {
        return FakeAccount::Answer{200, R"({"access_token":"previous","expires_in":900})"};
      }
      return FakeAccount::Answer{c.status, c.body};
    });
    store->token = "rt";
    auto m = managerFor(account);
    ASSERT_TRUE(m->Refresh(Context::background()));
    auto r = m->Refresh(Context::background());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(m->Token(), "previous");
  }
  // A store that cannot be read must give its own error; reporting the machine as not enrolled
  // would send the user to enroll again for nothing.
  store->failGet = true;
  FakeAccount account([](const std::string&, const json&) {
    return FakeAccount::Answer{200, "{}"};
  });
  auto r = managerFor(account)->Refresh(Context::background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "store unreadable");
}

// A refusal while the service's clock is far from ours says so; a server
// error, or clocks that agree, say nothing more.
TEST_F(TokenManagerTest, ARefusalNamesAClockFarOff) {
  using namespace std::chrono;
  struct Case {
    int status;
    // Positive when the service's clock is ahead, which the message tells from the other side: +10
    // minutes reads as this computer being 10 minutes behind, and -3 hours as 3 hours ahead.
    seconds serverAhead;
    std::string error;
  };
  const std::vector<Case> cases = {
      {401, minutes(10),
       "token exchange failed: status 401 \xe2\x80\x94 this computer's clock is 10 minutes "
       "behind the server's"},
      {400, -hours(3),
       "token exchange failed: status 400 \xe2\x80\x94 this computer's clock is 3 hours ahead "
       "of the server's"},
      {401, seconds(30), "token exchange failed: status 401"},
      {503, minutes(10), "token exchange failed: status 503"},
  };
  for (const auto& c : cases) {
    FakeAccount account([&](const std::string&, const json&) {
      return FakeAccount::Answer{c.status, R"({"error":"invalid_grant"})"};
    });
    // The Date header holds whole seconds, and without the floor the format would print fractions.
    // Cutting them off leaves the gap up to a second short of 10 minutes, which must still be
    // reported as 10.
    const auto serverNow = floor<seconds>(system_clock::now() + c.serverAhead);
    account.headers = {{"Date", fmt::format("{:%a, %d %b %Y %H:%M:%S} GMT", serverNow)}};
    store->token = "rt";
    auto r = managerFor(account)->Refresh(Context::background());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST_F(TokenManagerTest, RefreshesAreOneAtATime) {
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  FakeAccount account([&](const std::string&, const json&) {
    // Counts the exchanges being answered at this moment. The 50 ms pause keeps each one open long
    // enough for another caller to overlap with it if the manager let it through.
    int now = ++inside;
    most = std::max(most.load(), now);
    std::this_thread::sleep_for(50ms);
    --inside;
    return FakeAccount::Answer{200, R"({"access_token":"at","expires_in":1})"};
  });
  store->token = "rt";
  auto m = managerFor(account);
  std::vector<std::jthread> callers;
  // The answers live for only 1 s and so are never fresh. Each of the four callers needs its own
  // exchange, which is why four requests are expected and not one shared by the callers that
  // waited.
  for (int i = 0; i < 4; ++i) callers.emplace_back([&] { (void)m->Access(Context::background()); });
  // Destroying the threads joins them, so the counts below are read after the last caller is done.
  callers.clear();
  EXPECT_EQ(most, 1);
  EXPECT_EQ(account.requests().size(), 4u);
}

}  // namespace
}  // namespace tw
