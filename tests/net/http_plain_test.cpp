// What only the plain client does: its own reading of HTTP/1.1 framing
// (the shared behaviour of both clients is in http_test.cpp).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "base/linereader.hpp"
#include "net/http.hpp"
#include "support/http_server.hpp"

namespace tw::net {
namespace {

using namespace std::chrono_literals;
using tw::testing::HttpExchange;
using tw::testing::HttpTestServer;

Result<std::string> readAll(HttpResponse& r) {
  std::string out;
  std::vector<char> buf(4096);
  while (true) {
    auto n = r.read(buf);
    if (!n) return Unexpected(n.error());
    if (*n == 0) return out;
    out.append(buf.data(), *n);
  }
}

const std::string kOk = "HTTP/1.1 200 OK\r\n";

// Answers written by hand, sent whole and then one byte at a time, so
// that every byte of the framing also arrives on its own: the body comes
// out the same either way.
TEST(PlainHttp, BodyFramingSplitAnywhere) {
  struct Case {
    const char* name;
    std::string answer;
    std::string body;
    bool closeAfter = false;  // the body runs to the connection's end
  };
  const std::vector<Case> cases = {
      {"chunks",
       kOk + "Transfer-Encoding: chunked\r\n\r\n8\r\n{\"n\":1}\n\r\n8\r\n{\"n\":2}\n\r\n0\r\n\r\n",
       "{\"n\":1}\n{\"n\":2}\n"},
      {"sizes in either case, extensions, a trailer",
       kOk + "transfer-encoding: chunked\r\n\r\nA\r\n0123456789\r\nb;ext=\"x\"\r\nabcdefghijk\r\n" +
           "0\r\nX-Trailer: 1\r\n\r\n",
       "0123456789abcdefghijk"},
      {"a line across chunks",
       kOk + "Transfer-Encoding: chunked\r\n\r\n3\r\n{\"a\r\n5\r\n\":1}\n\r\n1\r\n\n\r\n0\r\n\r\n",
       "{\"a\":1}\n\n"},
      {"content length", kOk + "Content-Length: 12\r\n\r\n{\"n\":1}\nabcd", "{\"n\":1}\nabcd"},
      {"to the close", kOk + "Content-Type: application/x-ndjson\r\n\r\n{\"n\":1}\n{\"n\":2}",
       "{\"n\":1}\n{\"n\":2}", true},
      {"an interim answer first",
       "HTTP/1.1 100 Continue\r\n\r\n" + kOk + "Content-Length: 2\r\n\r\nok", "ok"},
  };
  for (const auto& c : cases) {
    for (bool drip : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (drip ? ", one byte at a time" : ", whole"));
      HttpTestServer server([&](HttpExchange& ex) {
        if (!drip) {
          ex.sendRaw(c.answer);
        } else {
          for (char b : c.answer) {
            if (!ex.sendRaw(std::string_view(&b, 1)) || !ex.sleep(1ms)) return;
          }
        }
        if (c.closeAfter) {
          ex.hangUp();
        } else {
          ex.waitClientGone(5s);
        }
      });
      auto resp = newPlainHttpClient()->send(Context(), {"GET", server.url("/x"), {}, ""});
      ASSERT_TRUE(resp) << resp.error().message();
      EXPECT_EQ((*resp)->status(), 200);
      auto body = readAll(**resp);
      ASSERT_TRUE(body) << body.error().message();
      EXPECT_EQ(*body, c.body);
    }
  }
}

// Wine's WinHTTP handed out a chunk only once the next one began. Here the
// line is read while the server holds back even the end of its own chunk,
// and again while it holds back the next chunk.
TEST(PlainHttp, AChunkIsHandedOutBeforeAnythingFollowsIt) {
  std::atomic<int> linesRead{0};
  auto waitFor = [&](HttpExchange& ex, int n) {
    for (int i = 0; i < 500 && linesRead < n; ++i) ex.sleep(10ms);
  };
  HttpTestServer server([&](HttpExchange& ex) {
    ex.sendRaw(kOk + "Transfer-Encoding: chunked\r\n\r\n8\r\n{\"n\":1}\n");
    waitFor(ex, 1);
    ex.sendRaw("\r\n8\r\n{\"n\":2}\n\r\n");
    waitFor(ex, 2);
    ex.sendRaw("0\r\n\r\n");
    ex.waitClientGone(5s);
  });
  auto resp = newPlainHttpClient()->send(Context(), {"POST", server.url("/api/chat"), {}, "{}"});
  ASSERT_TRUE(resp) << resp.error().message();
  LineReader lines(**resp, 1024, 4096);
  for (const char* want : {"{\"n\":1}", "{\"n\":2}"}) {
    auto start = Clock::now();
    auto line = lines.next();
    ASSERT_TRUE(line && *line) << (line ? "end of body" : line.error().message());
    EXPECT_EQ(**line, want);
    EXPECT_LT(Clock::now() - start, 2s) << "the line waited for what follows it";
    ++linesRead;
  }
  auto end = lines.next();
  ASSERT_TRUE(end) << end.error().message();
  EXPECT_FALSE(*end);
}

// Every answer of one plain client is handed out by the client's one
// thread: two answers streamed at once, each waited for by a caller of its
// own, come out on the same thread, which is neither caller's.
TEST(PlainHttp, AnswersStreamedAtOnceAreHandedOutByOneThread) {
  constexpr int kAnswers = 2, kLines = 5;
  std::atomic<int> waiting{0};
  HttpTestServer server([&](HttpExchange& ex) {
    ex.sendRaw(kOk + "Transfer-Encoding: chunked\r\n\r\n");
    // Both answers stream at the same time.
    ++waiting;
    for (int i = 0; i < 500 && waiting < kAnswers; ++i) ex.sleep(10ms);
    for (int i = 0; i < kLines; ++i) {
      if (!ex.sendRaw("8\r\n{\"n\":" + std::to_string(i) + "}\n\r\n") || !ex.sleep(5ms)) return;
    }
    ex.sendRaw("0\r\n\r\n");
    ex.waitClientGone(5s);
  });
  auto client = newPlainHttpClient();
  std::mutex mu;
  std::set<std::thread::id> handedOutOn, callers;
  std::atomic<int> lines{0};
  {
    std::vector<std::jthread> callersThreads;
    for (int a = 0; a < kAnswers; ++a) {
      callersThreads.emplace_back([&] {
        {
          std::lock_guard lock(mu);
          callers.insert(std::this_thread::get_id());
        }
        auto resp = client->send(Context(), {"POST", server.url("/api/chat"), {}, "{}"});
        ASSERT_TRUE(resp) << resp.error().message();
        auto note = [&] {
          std::lock_guard lock(mu);
          handedOutOn.insert(std::this_thread::get_id());
        };
        Error err = (*resp)->readEach(
            [&](std::string_view piece) {
              note();
              lines += static_cast<int>(std::count(piece.begin(), piece.end(), '\n'));
              return true;
            },
            note);
        EXPECT_FALSE(err) << err.message();
      });
    }
  }
  EXPECT_EQ(lines, kAnswers * kLines);
  ASSERT_EQ(handedOutOn.size(), 1u);
  EXPECT_FALSE(callers.contains(*handedOutOn.begin()));
}

// Answers whose lines are in hand together are all handed out before any
// of them calls beforeRead, so that the relay's first flush sends the lines
// of all of them at once. Here the loop is held in one answer's callback
// while the lines of two others arrive.
TEST(PlainHttp, LinesInHandTogetherAreAllHandedOutBeforeAnyBeforeRead) {
  std::atomic<int> othersReading{0}, othersSent{0};
  HttpTestServer server([&](HttpExchange& ex) {
    ex.sendRaw(kOk + "Transfer-Encoding: chunked\r\n\r\n");
    if (ex.request().target == "/hold") {
      for (int i = 0; i < 500 && othersReading < 2; ++i) ex.sleep(10ms);
      ex.sendRaw("8\r\n{\"n\":0}\n\r\n0\r\n\r\n");
    } else {
      for (int i = 0; i < 500 && othersReading < 2; ++i) ex.sleep(10ms);
      // Sent while the loop is held in the hold answer's callback.
      ex.sleep(50ms);
      ex.sendRaw("8\r\n{\"n\":1}\n\r\n");
      ++othersSent;
      // The end comes later, so the answer reads again after its line.
      ex.sleep(300ms);
      ex.sendRaw("0\r\n\r\n");
    }
    ex.waitClientGone(5s);
  });
  auto client = newPlainHttpClient();
  std::mutex mu;
  std::vector<std::string> events;
  auto note = [&](std::string event) {
    std::lock_guard lock(mu);
    events.push_back(std::move(event));
  };
  {
    std::vector<std::jthread> callers;
    for (std::string name : {"b", "c"}) {
      callers.emplace_back([&, name] {
        auto resp = client->send(Context(), {"POST", server.url("/" + name), {}, "{}"});
        ASSERT_TRUE(resp) << resp.error().message();
        bool first = true;
        Error err = (*resp)->readEach(
            [&](std::string_view) {
              note("data " + name);
              return true;
            },
            [&] {
              if (std::exchange(first, false)) ++othersReading;
              note("before " + name);
            });
        EXPECT_FALSE(err) << err.message();
      });
    }
    auto resp = client->send(Context(), {"POST", server.url("/hold"), {}, "{}"});
    ASSERT_TRUE(resp) << resp.error().message();
    Error err = (*resp)->readEach([&](std::string_view) {
      for (int i = 0; i < 500 && othersSent < 2; ++i) std::this_thread::sleep_for(10ms);
      std::this_thread::sleep_for(50ms);  // their bytes reach this side
      note("held");
      return true;
    });
    EXPECT_FALSE(err) << err.message();
  }
  std::lock_guard lock(mu);
  auto held = std::find(events.begin(), events.end(), "held");
  ASSERT_NE(held, events.end());
  auto firstBefore = std::find_if(held, events.end(),
                                  [](const std::string& e) { return e.starts_with("before "); });
  for (const char* data : {"data b", "data c"}) {
    EXPECT_LT(std::find(held, events.end(), data), firstBefore)
        << data << " came after a beforeRead; events: " << ::testing::PrintToString(events);
  }
}

// A readEach callback runs on the client's own thread: sending or reading
// on the same client from there is an error at once, not a wait for itself.
TEST(PlainHttp, UsingTheClientFromItsOwnThreadIsAnError) {
  HttpTestServer server([&](HttpExchange& ex) {
    ex.sendRaw(kOk + "Content-Length: 3\r\n\r\nabc");
    ex.waitClientGone(5s);
  });
  auto client = newPlainHttpClient();
  auto resp = client->send(Context(), {"GET", server.url("/a"), {}, ""});
  ASSERT_TRUE(resp) << resp.error().message();
  Result<std::unique_ptr<HttpResponse>> sent = Unexpected(Error("not called"));
  Result<std::size_t> read = Unexpected(Error("not called"));
  std::string body;
  Error err = (*resp)->readEach([&](std::string_view piece) {
    body.append(piece);
    sent = client->send(Context(), {"GET", server.url("/b"), {}, ""});
    std::vector<char> buf(16);
    read = (*resp)->read(buf);
    return true;
  });
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(body, "abc");
  for (const Error& e : {sent ? Error() : sent.error(), read ? Error() : read.error()}) {
    ASSERT_TRUE(e) << "a call on the client's own thread succeeded";
    EXPECT_NE(e.message().find("called on the client's own thread"), std::string::npos)
        << e.message();
  }
}

// Answers that carry no body, whatever their headers say.
TEST(PlainHttp, AnswersWithoutABody) {
  struct Case {
    std::string method;
    std::string answer;
    int status;
  };
  const std::vector<Case> cases = {
      {"HEAD", kOk + "Content-Length: 1000\r\n\r\n", 200},
      {"GET", "HTTP/1.1 204 No Content\r\n\r\n", 204},
      {"GET", "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n", 304},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + std::to_string(c.status));
    HttpTestServer server([&](HttpExchange& ex) {
      ex.sendRaw(c.answer);
      ex.waitClientGone(5s);
    });
    auto resp = newPlainHttpClient()->send(Context(), {c.method, server.url("/"), {}, ""});
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ((*resp)->status(), c.status);
    auto body = readAll(**resp);
    ASSERT_TRUE(body) << body.error().message();
    EXPECT_EQ(*body, "");
  }
}

// What it does not speak is refused before anything is sent, and a
// redirect is the answer, not followed.
TEST(PlainHttp, PlainHttpOnlyAndNoRedirects) {
  HttpTestServer server([](HttpExchange& ex) { ex.respond(302, "", {{"Location", "/new"}}); });
  auto client = newPlainHttpClient();
  for (std::string url : {std::string("https://127.0.0.1:1/x"), std::string("ws://127.0.0.1:1/"),
                          std::string("127.0.0.1:1/x")}) {
    auto resp = client->send(Context(), {"GET", url, {}, ""});
    ASSERT_FALSE(resp) << url;
    EXPECT_EQ(resp.error().message().rfind("GET \"" + url + "\": ", 0), 0u)
        << resp.error().message();
  }
  auto moved = client->send(Context(), {"GET", server.url("/old"), {}, ""});
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ((*moved)->status(), 302);
  EXPECT_EQ((*moved)->header("location"), "/new");
  EXPECT_EQ(server.requests().size(), 1u);
}

// A connect that the server's full accept queue leaves waiting ends as soon
// as the context does.
TEST(PlainHttp, ContextEndAbortsABlockedConnect) {
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  asio::io_context io;
  tcp::acceptor listener(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  listener.listen(0);  // never accepts: the queue fills at once
  const auto target = listener.local_endpoint();
  // Connections that fill the queue; the kernel drops the next one's SYN.
  std::vector<std::unique_ptr<tcp::socket>> fillers;
  bool full = false;
  for (int i = 0; i < 16 && !full; ++i) {
    auto s = std::make_unique<tcp::socket>(io);
    bool connected = false;
    s->async_connect(target, [&](boost::system::error_code ec) { connected = !ec; });
    io.restart();
    io.run_for(200ms);
    full = !connected;
    fillers.push_back(std::move(s));
  }
  if (!full) GTEST_SKIP() << "the accept queue never filled; a connect cannot be kept waiting";

  auto [ctx, cancel] = withCancel(Context());
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(300ms);
    cancel();
  });
  const std::string url = "http://127.0.0.1:" + std::to_string(target.port()) + "/api/tags";
  auto start = Clock::now();
  auto resp = newPlainHttpClient()->send(ctx, {"GET", url, {}, ""});
  auto took = Clock::now() - start;
  ASSERT_FALSE(resp) << "connected to a full queue";
  EXPECT_TRUE(isCanceled(resp.error())) << resp.error().message();
  EXPECT_EQ(resp.error().message().rfind("GET \"" + url + "\": ", 0), 0u) << resp.error().message();
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 2s);
}

}  // namespace
}  // namespace tw::net
