#include "net/http.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "base/linereader.hpp"
#include "base/text.hpp"
#include "net/internal/http_beast.hpp"
#include "support/env_guard.hpp"
#include "support/http_server.hpp"
#include "support/wine.hpp"

namespace tw::net {
namespace {

using namespace std::chrono_literals;
using tw::testing::HttpExchange;
using tw::testing::HttpTestServer;

// The two ways to take a body: reading it piece by piece, or having it
// handed out (on the plain client's own thread).
enum class Way { read, each };

Result<std::string> readAll(HttpResponse& r, std::size_t piece = 16 * 1024, Way way = Way::read) {
  std::string out;
  if (way == Way::each) {
    Error err = r.readEach([&](std::string_view got) {
      out.append(got);
      return true;
    });
    if (err) return Unexpected(err);
    return out;
  }
  std::vector<char> buf(piece);
  while (true) {
    auto n = r.read(buf);
    if (!n) return Unexpected(n.error());
    if (*n == 0) return out;
    out.append(buf.data(), *n);
  }
}

// A port nothing listens on: a server's, just after it stopped.
std::uint16_t closedPort() {
  HttpTestServer server([](HttpExchange&) {});
  return server.port();
}

auto elapsedSince(Clock::time_point start) { return Clock::now() - start; }

// The clients that follow redirects: the system's, and the Beast client
// (the same one on Linux; on Windows WinHTTP and Beast side by side).
std::vector<std::pair<const char*, std::unique_ptr<HttpClient>>> redirectingClients() {
  std::vector<std::pair<const char*, std::unique_ptr<HttpClient>>> clients;
  clients.emplace_back("system client", newHttpClient());
  clients.emplace_back("Beast client", newBeastHttpClient({}));
  return clients;
}

// What both clients do alike runs against each: the system's (Beast on
// Linux, WinHTTP on Windows) and the plain one of the Ollama path.
enum class Kind { system, plain };

class HttpClients : public ::testing::TestWithParam<Kind> {
 protected:
  static std::unique_ptr<HttpClient> client(const HttpClientOptions& options = {}) {
    return GetParam() == Kind::plain ? newPlainHttpClient(options) : newHttpClient(options);
  }
  // Wine's WinHTTP differs from Windows' where the tests say so; the plain
  // client is the same code everywhere and is held to Windows' behaviour.
  static bool wineHttp() { return GetParam() == Kind::system && tw::testing::runningUnderWine(); }
};

INSTANTIATE_TEST_SUITE_P(Http, HttpClients, ::testing::Values(Kind::system, Kind::plain),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                           return info.param == Kind::plain ? "plain" : "system";
                         });

TEST_P(HttpClients, SendsTheRequestExactlyAsGiven) {
  struct Case {
    std::string method, target;
    std::vector<Header> headers;
    std::string body;
  };
  const std::string binary("{\"a\":1}\r\n\0\xff\x01 end", 15);
  const std::vector<Case> cases = {
      {"GET", "/api/tags", {}, ""},
      {"GET", "/q?x=1&y=%20", {{"X-Probe", "yes"}}, ""},
      {"POST", "/api/chat", {{"Content-Type", "application/json"}}, "{\"model\":\"m\"}"},
      {"POST", "/raw", {{"Content-Type", "application/octet-stream"}}, binary},
      {"POST", "/empty", {{"Content-Type", "application/json"}}, ""},
      {"POST", "/big", {{"Content-Type", "application/json"}}, std::string(3 << 20, 'x')},
  };
  HttpTestServer server([](HttpExchange& ex) { ex.respond(200, "ok"); });
  auto http = client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto before = server.requests().size();
    auto resp = http->send(Context(), {c.method, server.url(c.target), c.headers, c.body});
    ASSERT_TRUE(resp) << resp.error().message();
    auto body = readAll(**resp);
    ASSERT_TRUE(body) << body.error().message();
    EXPECT_EQ(*body, "ok");
    ASSERT_EQ(server.requests().size(), before + 1);
    const auto got = server.requests().back();
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.target, c.target);
    EXPECT_TRUE(got.body == c.body) << "body differs, " << got.body.size() << " bytes arrived";
    for (const auto& h : c.headers) {
      EXPECT_EQ(got.header(h.name), h.value) << h.name;
    }
    EXPECT_EQ(got.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
    if (!c.body.empty()) {
      EXPECT_EQ(got.header("Content-Length"), std::to_string(c.body.size()));
    }
    // Nothing is added beyond what HTTP itself needs: no Accept, no
    // User-Agent, no Expect, no Content-Type of the transport's choosing.
    std::set<std::string> allowed = {"host", "content-length", "transfer-encoding", "connection"};
    for (const auto& h : c.headers) allowed.insert(toLowerAscii(h.name));
    for (const auto& [name, value] : got.headers) {
      EXPECT_TRUE(allowed.count(toLowerAscii(name))) << "added header " << name << ": " << value;
    }
  }
}

// A header that would end the header block early, or smuggle in another
// one, is refused before anything is sent.
TEST_P(HttpClients, RefusesHeadersThatWouldSplitTheRequest) {
  HttpTestServer server([](HttpExchange& ex) { ex.respond(200, "ok"); });
  auto http = client();
  for (const Header& bad : {Header{"X-Evil", "a\r\nInjected: 1"}, Header{"X-Evil", "a\nb"},
                            Header{"Bad Name", "v"}, Header{"", "v"}, Header{"X:Y", "v"}}) {
    SCOPED_TRACE(bad.name);
    auto resp = http->send(Context(), {"GET", server.url("/h"), {bad}, ""});
    ASSERT_FALSE(resp) << "sent";
    EXPECT_EQ(resp.error().message().rfind("GET \"" + server.url("/h") + "\": ", 0), 0u)
        << resp.error().message();
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_P(HttpClients, ExposesStatusHeadersAndBody) {
  struct Case {
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {200, "{\"models\":[]}"},
      {201, ""},
      {404, "{\"error\":\"model 'x' not found\"}"},
      {500, "boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    HttpTestServer server([&](HttpExchange& ex) {
      ex.respond(c.status, c.body, {{"Content-Type", "application/json"}, {"X-Answer", "42"}});
    });
    auto resp = client()->send(Context(), {"GET", server.url("/x"), {}, ""});
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ((*resp)->status(), c.status);
    EXPECT_EQ((*resp)->header("content-type"), "application/json");
    EXPECT_EQ((*resp)->header("X-ANSWER"), "42");
    EXPECT_FALSE((*resp)->header("X-Missing"));
    auto body = readAll(**resp);
    ASSERT_TRUE(body) << body.error().message();
    EXPECT_EQ(*body, c.body);
  }
}

// The body is handed out as it arrives: the first line is readable while
// the server still holds back the second, in both body framings.
TEST_P(HttpClients, StreamsTheBodyAsItArrives) {
  for (bool chunked : {true, false}) {
    SCOPED_TRACE(chunked ? "chunked" : "content-length");
    // Wine's WinHttpReadData, having read a chunk to its end, goes on to
    // wait for the next chunk's header before it returns, so a chunk comes
    // out only once the next one begins; Windows hands it out on arrival.
    if (chunked && wineHttp()) continue;
    std::atomic<bool> release{false};
    HttpTestServer server([&](HttpExchange& ex) {
      const std::string first = "{\"n\":1}\n", second = "{\"n\":2,\"done\":true}\n";
      ex.sendHead(
          200, {{"Content-Type", "application/x-ndjson"}},
          chunked ? std::nullopt : std::optional<std::size_t>(first.size() + second.size()));
      ex.sendBody(first);
      for (int i = 0; i < 500 && !release; ++i) ex.sleep(10ms);
      ex.sendBody(second);
      ex.finish();
    });
    auto resp = client()->send(Context(), {"POST", server.url("/api/chat"), {}, "{}"});
    ASSERT_TRUE(resp) << resp.error().message();
    LineReader lines(**resp, 64 * 1024, 4 * 1024 * 1024);
    auto start = Clock::now();
    auto line = lines.next();
    ASSERT_TRUE(line && *line) << (line ? "end of body" : line.error().message());
    EXPECT_EQ(**line, "{\"n\":1}");
    EXPECT_LT(elapsedSince(start), 2s) << "the first line waited for the rest of the body";
    release = true;
    line = lines.next();
    ASSERT_TRUE(line && *line);
    EXPECT_EQ(**line, "{\"n\":2,\"done\":true}");
    line = lines.next();
    ASSERT_TRUE(line);
    EXPECT_FALSE(*line);
  }
}

// A caller that stops reading holds the server back: the transport does not
// read ahead into memory, so the server's writes block long before the body
// is out.
TEST_P(HttpClients, ServerIsHeldBackByTheReader) {
  constexpr std::size_t kTotal = 64u << 20, kPiece = 64u << 10;
  std::atomic<std::size_t> sent{0};
  std::atomic<bool> blocked{false};
  HttpTestServer server(
      [&](HttpExchange& ex) {
        ex.sendHead(200, {}, kTotal);
        const std::string piece(kPiece, 'p');
        while (sent < kTotal) {
          if (!ex.sendBody(piece, 500ms)) {
            blocked = true;
            return;
          }
          sent += kPiece;
        }
      },
      {.sendBufferSize = 64 * 1024});
  auto resp = client()->send(Context(), {"GET", server.url("/big"), {}, ""});
  ASSERT_TRUE(resp) << resp.error().message();
  std::vector<char> buf(1024);
  auto n = (*resp)->read(buf);
  ASSERT_TRUE(n && *n > 0);
  for (int i = 0; i < 1000 && !blocked; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(blocked) << "the server wrote the whole body without the client reading it";
  EXPECT_LT(sent.load(), kTotal / 2) << "the client read far ahead of its caller";
}

// Pieces of any size come out intact, whatever the reader's buffer size
// (pieces that do not fit are kept for the next read).
TEST_P(HttpClients, LargeBodyArrivesIntactInSmallReads) {
  std::string body(5u << 20, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7) % 26);
  body[body.size() / 2] = '\n';
  for (auto [chunked, way] : {std::pair{true, Way::read}, std::pair{false, Way::read},
                              std::pair{true, Way::each}, std::pair{false, Way::each}}) {
    SCOPED_TRACE(std::string(chunked ? "chunked" : "content-length") +
                 (way == Way::each ? ", handed out" : ", read"));
    HttpTestServer server([&](HttpExchange& ex) {
      ex.sendHead(200, {}, chunked ? std::nullopt : std::optional<std::size_t>(body.size()));
      ex.sendBody(std::string_view(body).substr(0, 3u << 20));
      ex.sendBody(std::string_view(body).substr(3u << 20));
      ex.finish();
    });
    auto resp = client()->send(Context(), {"GET", server.url("/"), {}, ""});
    ASSERT_TRUE(resp) << resp.error().message();
    auto got = readAll(**resp, 1000, way);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->size(), body.size());
    EXPECT_TRUE(*got == body) << "body corrupted";
  }
}

TEST_P(HttpClients, ConnectionRefusedNamesMethodAndUrl) {
  std::string url = "http://127.0.0.1:" + std::to_string(closedPort()) + "/api/chat";
  auto resp = client()->send(Context(), {"POST", url, {}, "{}"});
  ASSERT_FALSE(resp);
  const std::string& msg = resp.error().message();
  EXPECT_EQ(msg.rfind("POST \"" + url + "\": ", 0), 0u) << msg;
  // WinHTTP says ERROR_WINHTTP_CANNOT_CONNECT (12029, "A connection with
  // the server could not be established") for a refused connection.
  EXPECT_TRUE(toLowerAscii(msg).find("refused") != std::string::npos ||
              codeOf(resp.error(), ErrorDomain::win32) == 12029)
      << msg;
}

// A context that ends while send waits for the answer's headers ends the
// exchange at once, with the context's own error, and closes the connection.
TEST_P(HttpClients, ContextEndAbortsABlockedSend) {
  enum class End { cancel, deadline };
  for (End end : {End::cancel, End::deadline}) {
    SCOPED_TRACE(end == End::cancel ? "cancel" : "deadline");
    std::atomic<bool> clientGone{false};
    HttpTestServer server([&](HttpExchange& ex) { clientGone = ex.waitClientGone(10s); });
    auto [ctx, cancel] = end == End::cancel ? withCancel(Context()) : withTimeout(Context(), 300ms);
    std::jthread canceller([&, cancel = cancel] {
      std::this_thread::sleep_for(300ms);
      if (end == End::cancel) cancel();
    });
    auto start = Clock::now();
    auto resp = client()->send(ctx, {"POST", server.url("/api/chat"), {}, "{}"});
    auto took = elapsedSince(start);
    ASSERT_FALSE(resp);
    EXPECT_LT(took, 2s);
    EXPECT_TRUE(end == End::cancel ? isCanceled(resp.error()) : isDeadlineExceeded(resp.error()))
        << resp.error().message();
    EXPECT_EQ(resp.error().message().rfind("POST \"" + server.url("/api/chat") + "\": ", 0), 0u)
        << resp.error().message();
    // Wine's WinHTTP keeps the socket of a closed request open until the
    // call blocked on it returns, which needs the server to send or close;
    // Windows closes it with the handle.
    if (wineHttp()) continue;
    for (int i = 0; i < 200 && !clientGone; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(clientGone) << "the server did not see the connection close";
  }
}

TEST_P(HttpClients, ContextEndAbortsABlockedRead) {
  std::atomic<bool> clientGone{false};
  // Under Wine the body has a length: Wine's WinHTTP would hold the first
  // chunk of a chunked body back until the next one began (see above).
  const bool wine = wineHttp();
  HttpTestServer server([&](HttpExchange& ex) {
    ex.sendHead(200, {}, wine ? std::optional<std::size_t>(1u << 20) : std::nullopt);
    ex.sendBody("{\"n\":1}\n");
    clientGone = ex.waitClientGone(10s);  // a body that never ends
  });
  auto [ctx, cancel] = withCancel(Context());
  auto resp = client()->send(ctx, {"GET", server.url("/stream"), {}, ""});
  ASSERT_TRUE(resp) << resp.error().message();
  std::vector<char> buf(1024);
  auto first = (*resp)->read(buf);
  ASSERT_TRUE(first && *first > 0);
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(300ms);
    cancel();
  });
  auto start = Clock::now();
  auto n = (*resp)->read(buf);
  auto took = elapsedSince(start);
  ASSERT_FALSE(n);
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 2s);
  EXPECT_TRUE(isCanceled(n.error())) << n.error().message();
  EXPECT_EQ(n.error().message().rfind("GET \"" + server.url("/stream") + "\": ", 0), 0u)
      << n.error().message();
  // Later reads fail the same way, at once.
  EXPECT_FALSE((*resp)->read(buf));
  if (wine) return;  // the socket outlives the handle there (see above)
  for (int i = 0; i < 200 && !clientGone; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(clientGone);
}

// A request cancelled while its answer trickles in (a model writing a line
// now and then) ends at once: neither the cancel, nor the read it ends, nor
// closing the response waits for the server's next line.
TEST_P(HttpClients, CancelDuringASlowStreamIsPrompt) {
  constexpr auto kLineEvery = 1500ms;
  for (bool chunked : {true, false}) {
    SCOPED_TRACE(chunked ? "chunked" : "content-length");
    HttpTestServer server([&](HttpExchange& ex) {
      ex.sendHead(200, {}, chunked ? std::nullopt : std::optional<std::size_t>(1u << 20));
      for (int i = 0; i < 20; ++i) {
        if (!ex.sendBody("{\"n\":" + std::to_string(i) + "}\n") || !ex.sleep(kLineEvery)) break;
      }
    });
    auto [ctx, cancel] = withCancel(Context());
    auto resp = client()->send(ctx, {"POST", server.url("/api/chat"), {}, "{}"});
    ASSERT_TRUE(resp) << resp.error().message();
    std::vector<char> buf(1024);
    ASSERT_TRUE((*resp)->read(buf));
    Clock::time_point cancelled, cancelReturned;
    std::jthread canceller([&, cancel = cancel] {
      std::this_thread::sleep_for(200ms);
      cancelled = Clock::now();
      cancel();
      cancelReturned = Clock::now();
    });
    // What had arrived may still be handed out; then the cancel ends the read.
    Result<std::size_t> n;
    for (int i = 0; i < 5 && (n = (*resp)->read(buf)); ++i) {
    }
    auto readEnded = Clock::now();
    canceller.join();
    ASSERT_FALSE(n);
    EXPECT_TRUE(isCanceled(n.error())) << n.error().message();
    EXPECT_LT(cancelReturned - cancelled, 500ms) << "the cancel waited";
    EXPECT_LT(readEnded - cancelled, 500ms) << "the read waited";
    auto closing = Clock::now();
    resp->reset();
    EXPECT_LT(elapsedSince(closing), 500ms) << "closing the response waited";
  }
}

// The client's time limit covers the whole exchange: waiting for headers,
// and reading a body that trickles on for longer than the limit.
TEST_P(HttpClients, ClientTimeoutCoversTheWholeExchange) {
  enum class Phase { headers, body, bodyHandedOut };
  for (Phase phase : {Phase::headers, Phase::body, Phase::bodyHandedOut}) {
    SCOPED_TRACE(phase == Phase::headers ? "headers"
                 : phase == Phase::body  ? "body"
                                         : "handed out");
    HttpTestServer server([&](HttpExchange& ex) {
      if (phase == Phase::headers) {
        ex.waitClientGone(10s);
        return;
      }
      ex.sendHead(200);
      while (ex.sendBody("tick\n") && ex.sleep(50ms)) {
      }
    });
    auto http = client({.timeout = 500ms});
    auto start = Clock::now();
    Error err;
    auto resp = http->send(Context(), {"GET", server.url("/slow"), {}, ""});
    if (!resp) {
      err = resp.error();
    } else {
      EXPECT_NE(phase, Phase::headers) << "headers arrived from a server that sent none";
      auto body = readAll(**resp, 1024, phase == Phase::body ? Way::read : Way::each);
      ASSERT_FALSE(body) << "the body never ends, yet reading it succeeded";
      err = body.error();
    }
    auto took = elapsedSince(start);
    EXPECT_TRUE(isDeadlineExceeded(err)) << err.message();
    EXPECT_GE(took, 400ms);
    EXPECT_LT(took, 3s);
    EXPECT_EQ(err.message().rfind("GET \"" + server.url("/slow") + "\": ", 0), 0u) << err.message();
  }
}

// A body the server cuts short, by a reset or by an orderly close (FIN),
// is an error, never a complete body.
TEST_P(HttpClients, DroppedConnectionMidBodyIsAnError) {
  for (auto [chunked, reset, way] :
       {std::tuple{true, true, Way::read}, std::tuple{false, true, Way::read},
        std::tuple{true, false, Way::read}, std::tuple{false, false, Way::read},
        std::tuple{true, true, Way::each}, std::tuple{false, false, Way::each}}) {
    SCOPED_TRACE(std::string(chunked ? "chunked" : "content-length") +
                 (reset ? ", reset" : ", orderly close") +
                 (way == Way::each ? ", handed out" : ", read"));
    // Wine's WinHTTP takes a chunked body closed in order for a whole one.
    if (chunked && !reset && wineHttp()) continue;
    HttpTestServer server([&](HttpExchange& ex) {
      ex.sendHead(200, {}, chunked ? std::nullopt : std::optional<std::size_t>(1000));
      ex.sendBody("partial\n");
      ex.sleep(100ms);
      if (reset) {
        ex.drop();
      } else {
        ex.hangUp();
      }
    });
    auto resp = client()->send(Context(), {"GET", server.url("/cut"), {}, ""});
    ASSERT_TRUE(resp) << resp.error().message();
    auto body = readAll(**resp, 16 * 1024, way);
    ASSERT_FALSE(body) << "a cut body read as complete";
    EXPECT_EQ(body.error().message().rfind("GET \"" + server.url("/cut") + "\": ", 0), 0u)
        << body.error().message();
    EXPECT_FALSE(isCanceled(body.error()) || isDeadlineExceeded(body.error()));
  }
}

// A body handed out by readEach: each piece as soon as it arrives, with
// beforeRead before every wait for more; onData's false ends it at once,
// an endless body too; and a context that ends while it waits ends it with
// the context's error, promptly.
TEST_P(HttpClients, ReadEachHandsOutPiecesAsTheyArrive) {
  enum class End { body, stop, cancel };
  for (End end : {End::body, End::stop, End::cancel}) {
    SCOPED_TRACE(end == End::body ? "body" : end == End::stop ? "stop" : "cancel");
    std::atomic<int> piecesSeen{0};
    HttpTestServer server([&](HttpExchange& ex) {
      // A length under Wine's WinHTTP, which holds a chunk back until the
      // next one begins (see above).
      ex.sendHead(200, {}, wineHttp() ? std::optional<std::size_t>(16) : std::nullopt);
      for (const char* line : {"{\"n\":1}\n", "{\"n\":2}\n"}) {
        ex.sendBody(line);
        for (int i = 0; i < 500 && piecesSeen == 0; ++i) ex.sleep(10ms);
        if (end == End::body) continue;
        ex.waitClientGone(10s);  // a body that never ends
        return;
      }
      ex.finish();
    });
    auto [ctx, cancel] = withCancel(Context());
    auto resp = client()->send(ctx, {"GET", server.url("/stream"), {}, ""});
    ASSERT_TRUE(resp) << resp.error().message();
    std::string got;
    // Whether beforeRead ran between the first line and the second, which
    // the server sends only once the first was handed out.
    bool beforeReadBetween = false;
    std::jthread canceller;
    auto start = Clock::now();
    Error err = (*resp)->readEach(
        [&](std::string_view piece) {
          got.append(piece);
          if (piecesSeen++ == 0) {
            EXPECT_LT(elapsedSince(start), 2s) << "the first piece waited for what follows";
            if (end == End::cancel) {
              canceller = std::jthread([cancel = cancel] {
                std::this_thread::sleep_for(300ms);
                cancel();
              });
            }
          }
          return end != End::stop;
        },
        [&] { beforeReadBetween = beforeReadBetween || got == "{\"n\":1}\n"; });
    auto took = elapsedSince(start);
    switch (end) {
      case End::body:
        EXPECT_FALSE(err) << err.message();
        EXPECT_EQ(got, "{\"n\":1}\n{\"n\":2}\n");
        EXPECT_TRUE(beforeReadBetween) << "a wait for more without beforeRead";
        break;
      case End::stop:
        EXPECT_FALSE(err) << err.message();
        EXPECT_EQ(got, "{\"n\":1}\n");
        EXPECT_LT(took, 2s);
        break;
      case End::cancel:
        EXPECT_TRUE(isCanceled(err)) << err.message();
        EXPECT_EQ(err.message().rfind("GET \"" + server.url("/stream") + "\": ", 0), 0u)
            << err.message();
        EXPECT_EQ(got, "{\"n\":1}\n");
        EXPECT_LT(took, 2s);
        break;
    }
  }
}

// Destroying a response in the middle of an endless body closes the
// connection promptly; the server sees the client go.
TEST_P(HttpClients, DestroyingAResponseEarlyClosesIt) {
  std::atomic<bool> clientGone{false};
  HttpTestServer server([&](HttpExchange& ex) {
    ex.sendHead(200);
    while (ex.sendBody(std::string(1024, 'x'), 2s) && ex.sleep(20ms)) {
    }
    clientGone = true;
  });
  {
    auto resp = client()->send(Context(), {"GET", server.url("/endless"), {}, ""});
    ASSERT_TRUE(resp) << resp.error().message();
    std::vector<char> buf(100);
    ASSERT_TRUE((*resp)->read(buf));
    auto start = Clock::now();
    resp->reset();
    EXPECT_LT(elapsedSince(start), 1s);
  }
  for (int i = 0; i < 300 && !clientGone; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(clientGone);
}

TEST(Http, FollowsRedirectsWithinTheLimit) {
  HttpTestServer server([](HttpExchange& ex) {
    if (ex.request().target == "/old") {
      ex.respond(302, "", {{"Location", "/new"}});
    } else {
      ex.respond(200, "moved here");
    }
  });
  auto followed = newHttpClient()->send(Context(), {"GET", server.url("/old"), {}, ""});
  ASSERT_TRUE(followed) << followed.error().message();
  EXPECT_EQ((*followed)->status(), 200);
  EXPECT_EQ(readAll(**followed).value_or("?"), "moved here");

  auto kept =
      newHttpClient({.maxRedirects = 0})->send(Context(), {"GET", server.url("/old"), {}, ""});
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ((*kept)->status(), 302);
  EXPECT_EQ((*kept)->header("Location"), "/new");
}

// Proxy variables are used only by a client that asks for them; the
// proxy then gets the request in absolute form, whichever spelling names
// it and whether it is the scheme's own or ALL_PROXY's.
TEST(Http, ProxyFromTheEnvironmentOnlyWhenAsked) {
  for (const char* variable : {"http_proxy", "HTTP_PROXY", "ALL_PROXY"}) {
    SCOPED_TRACE(variable);
    HttpTestServer proxy([](HttpExchange& ex) { ex.respond(200, "via proxy"); });
    HttpTestServer origin([](HttpExchange& ex) { ex.respond(200, "direct"); });
    // Lower case first: on Windows both spellings name one variable.
    tw::testing::EnvGuard env{{"http_proxy", std::nullopt},  {"HTTP_PROXY", std::nullopt},
                              {"https_proxy", std::nullopt}, {"HTTPS_PROXY", std::nullopt},
                              {"all_proxy", std::nullopt},   {"ALL_PROXY", std::nullopt},
                              {"no_proxy", std::nullopt},    {"NO_PROXY", std::nullopt}};
    env.set(variable, "http://127.0.0.1:" + std::to_string(proxy.port()));
    auto direct = newHttpClient()->send(Context(), {"GET", origin.url("/x"), {}, ""});
    ASSERT_TRUE(direct) << direct.error().message();
    EXPECT_EQ(readAll(**direct).value_or("?"), "direct");

    // The proxied request names the origin "localhost": Wine's WinHTTP sends
    // the origin form to a proxy on the origin's own host name (127.0.0.1).
    std::string proxied = "http://localhost:" + std::to_string(origin.port()) + "/x";
    auto viaProxy =
        newHttpClient({.proxyFromEnvironment = true})->send(Context(), {"GET", proxied, {}, ""});
    ASSERT_TRUE(viaProxy) << viaProxy.error().message();
    EXPECT_EQ(readAll(**viaProxy).value_or("?"), "via proxy");
    ASSERT_EQ(proxy.requests().size(), 1u);
    EXPECT_EQ(proxy.requests()[0].target, proxied);
  }
}

// Ten redirects in a row are followed; the eleventh is refused rather than
// followed or handed out as the answer.
TEST(Http, FollowsAtMostTenRedirectsInARow) {
  HttpTestServer server([](HttpExchange& ex) {
    // "/hop/<n>/<of>": hop n of a chain of `of` redirects.
    std::string_view rest = std::string_view(ex.request().target).substr(5);
    int n = std::stoi(std::string(rest.substr(0, rest.find('/'))));
    int of = std::stoi(std::string(rest.substr(rest.find('/') + 1)));
    if (n < of) {
      ex.respond(302, "",
                 {{"Location", "/hop/" + std::to_string(n + 1) + "/" + std::to_string(of)}});
    } else {
      ex.respond(200, "arrived");
    }
  });
  auto client = newHttpClient({.maxRedirects = 10});
  auto ten = client->send(Context(), {"GET", server.url("/hop/0/10"), {}, ""});
  ASSERT_TRUE(ten) << ten.error().message();
  EXPECT_EQ((*ten)->status(), 200);
  EXPECT_EQ(readAll(**ten).value_or("?"), "arrived");

  auto eleven = client->send(Context(), {"GET", server.url("/hop/0/11"), {}, ""});
  ASSERT_FALSE(eleven) << "status " << (*eleven)->status();
  EXPECT_EQ(eleven.error().message().rfind("GET \"" + server.url("/hop/0/11") + "\": ", 0), 0u)
      << eleven.error().message();
}

// An https request goes to the proxy of HTTPS_PROXY as a CONNECT for the
// origin; a refused tunnel fails the request.
TEST(Http, HttpsGoesThroughTheHttpsProxy) {
  HttpTestServer proxy([](HttpExchange& ex) { ex.respond(403, "no tunnels today"); });
  // Lower case first: on Windows both spellings name one variable.
  tw::testing::EnvGuard env{{"https_proxy", std::nullopt}, {"HTTPS_PROXY", proxy.url("")},
                            {"http_proxy", std::nullopt},  {"all_proxy", std::nullopt},
                            {"ALL_PROXY", std::nullopt},   {"no_proxy", std::nullopt}};
  auto resp = newHttpClient({.timeout = 10s, .proxyFromEnvironment = true})
                  ->send(Context(), {"GET", "https://release.invalid:9/x", {}, ""});
  EXPECT_FALSE(resp);
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].method, "CONNECT");
  EXPECT_EQ(proxy.requests()[0].target, "release.invalid:9");
}

// NO_PROXY names hosts that are reached directly although a proxy is set.
TEST(Http, NoProxyHostsAreReachedDirectly) {
  HttpTestServer proxy([](HttpExchange& ex) { ex.respond(200, "via proxy"); });
  HttpTestServer origin([](HttpExchange& ex) { ex.respond(200, "direct"); });
  const std::string url = "http://localhost:" + std::to_string(origin.port()) + "/x";
  for (const char* noProxy :
       {"localhost", "example.invalid, localhost", "*", "example.invalid *"}) {
    SCOPED_TRACE(noProxy);
    tw::testing::EnvGuard env{{"http_proxy", std::nullopt}, {"HTTP_PROXY", proxy.url("")},
                              {"no_proxy", std::nullopt},   {"NO_PROXY", noProxy},
                              {"all_proxy", std::nullopt},  {"ALL_PROXY", std::nullopt}};
    auto resp =
        newHttpClient({.proxyFromEnvironment = true})->send(Context(), {"GET", url, {}, ""});
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(readAll(**resp).value_or("?"), "direct");
  }
  EXPECT_EQ(proxy.requests().size(), 0u);
}

// How a redirect changes the request, as browsers and libcurl do it: the
// rules of both clients that follow redirects (on Windows WinHTTP's own
// following is off, and the client follows them by the same rules).
TEST(Http, RedirectsChangeTheRequestAsBrowsersDo) {
  HttpTestServer other([](HttpExchange& ex) { ex.respond(200, "other"); });
  HttpTestServer server([&](HttpExchange& ex) {
    const std::string& target = ex.request().target;
    if (target.starts_with("/from/")) {
      // "/from/<status>?to=<location>"
      int status = std::stoi(target.substr(6, 3));
      std::string location = target.substr(target.find("?to=") + 4);
      if (location == "other") location = other.url("/there");
      ex.respond(status, "", {{"Location", location}});
      return;
    }
    ex.respond(200, "here");
  });
  struct Case {
    std::string name;
    std::string method;
    int status;
    std::string location;
    std::string wantMethod;
    bool bodyKept;
    std::string wantTarget;
  };
  const std::vector<Case> cases = {
      {"303 makes a POST a GET", "POST", 303, "/to", "GET", false, "/to"},
      {"302 makes a POST a GET", "POST", 302, "/to", "GET", false, "/to"},
      {"301 makes a POST a GET", "POST", 301, "/to", "GET", false, "/to"},
      {"307 keeps the POST and its body", "POST", 307, "/to", "POST", true, "/to"},
      {"308 keeps the PUT and its body", "PUT", 308, "/to", "PUT", true, "/to"},
      {"302 keeps a PUT", "PUT", 302, "/to", "PUT", true, "/to"},
      {"a relative Location is read against the request's URL", "GET", 302, "../sibling", "GET",
       true, "/sibling"},
  };
  for (auto& [clientName, client] : redirectingClients()) {
    SCOPED_TRACE(clientName);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      std::size_t before = server.requests().size();
      std::string url = server.url("/from/" + std::to_string(c.status) + "?to=" + c.location);
      HttpRequest req{c.method, url, {{"Content-Type", "text/plain"}}, "the body"};
      auto resp = client->send(Context(), std::move(req));
      ASSERT_TRUE(resp) << resp.error().message();
      EXPECT_EQ((*resp)->status(), 200);
      auto seen = server.requests();
      ASSERT_EQ(seen.size(), before + 2);
      const auto& followed = seen.back();
      EXPECT_EQ(followed.method, c.wantMethod);
      EXPECT_EQ(followed.target, c.wantTarget);
      EXPECT_EQ(followed.body, c.bodyKept ? "the body" : "");
      EXPECT_EQ(followed.header("Content-Type").has_value(), c.bodyKept);
    }

    // What identifies the caller goes to the same origin only.
    for (bool toOther : {false, true}) {
      SCOPED_TRACE(toOther ? "to another origin" : "to the same origin");
      std::string url = server.url(toOther ? "/from/302?to=other" : "/from/302?to=/to");
      auto resp = client->send(Context(), {"GET", url, {{"Authorization", "Bearer t0ken"}}, ""});
      ASSERT_TRUE(resp) << resp.error().message();
      EXPECT_EQ(readAll(**resp).value_or("?"), toOther ? "other" : "here");
      const auto followed = toOther ? other.requests().back() : server.requests().back();
      EXPECT_EQ(followed.header("Authorization").has_value(), !toOther);
    }
  }
}

// A body goes to the origin it was sent to and nowhere else: a 307 or 308
// that would take it to another origin is refused, and the other server
// sees no connection at all; to the same origin it is followed with the
// body. A 301, 302 or 303 still makes the POST a GET, which may go
// anywhere, without the body.
TEST(Http, RedirectsTakeNoBodyToAnotherOrigin) {
  struct Case {
    int status;
    std::string method;
    bool sameOrigin;
    bool refused;
  };
  const std::vector<Case> cases = {
      {307, "POST", false, true},  {308, "PUT", false, true},   {307, "POST", true, false},
      {303, "POST", false, false}, {302, "POST", false, false}, {301, "POST", false, false},
  };
  const std::string body = R"({"refresh_token":"rt-secret"})";
  for (auto& [clientName, client] : redirectingClients()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(clientName) + ": " + c.method + " " + std::to_string(c.status) +
                   (c.sameOrigin ? " to the same origin" : " to another origin"));
      HttpTestServer other([](HttpExchange& ex) { ex.respond(200, "other"); });
      HttpTestServer server([&](HttpExchange& ex) {
        if (ex.request().target != "/from") return void(ex.respond(200, "here"));
        ex.respond(c.status, "", {{"Location", c.sameOrigin ? "/to" : other.url("/to")}});
      });
      const std::string from = server.url("/from");
      auto resp =
          client->send(Context(), {c.method, from, {{"Content-Type", "application/json"}}, body});
      if (c.refused) {
        ASSERT_FALSE(resp) << "answered " << (*resp)->status();
        EXPECT_EQ(resp.error().message(),
                  c.method + " \"" + from + "\": refused redirect (" + std::to_string(c.status) +
                      ") from " + from + " to " + other.url("/to") +
                      ": it would carry the request's body to another origin");
        EXPECT_EQ(other.connections(), 0u);
        EXPECT_EQ(server.requests().size(), 1u);
        continue;
      }
      ASSERT_TRUE(resp) << resp.error().message();
      EXPECT_EQ((*resp)->status(), 200);
      EXPECT_EQ(readAll(**resp).value_or("?"), c.sameOrigin ? "here" : "other");
      auto seen = c.sameOrigin ? server.requests() : other.requests();
      ASSERT_FALSE(seen.empty());
      EXPECT_EQ(seen.back().target, "/to");
      EXPECT_EQ(seen.back().method, c.sameOrigin ? c.method : "GET");
      EXPECT_EQ(seen.back().body, c.sameOrigin ? body : "");
    }
  }
}

// A proxy's credentials go to the proxy with a request it forwards; a
// proxy the client cannot speak to fails the request, naming the variable.
TEST(Http, ProxyCredentialsAndUnsupportedProxies) {
  HttpTestServer proxy([](HttpExchange& ex) { ex.respond(200, "via proxy"); });
  tw::testing::EnvGuard env{{"http_proxy", std::nullopt}, {"HTTP_PROXY", std::nullopt},
                            {"all_proxy", std::nullopt},  {"ALL_PROXY", std::nullopt},
                            {"no_proxy", std::nullopt},   {"NO_PROXY", std::nullopt}};
  env.set("http_proxy", "http://alice:s3cret@127.0.0.1:" + std::to_string(proxy.port()));
  auto resp = newBeastHttpClient({.proxyFromEnvironment = true})
                  ->send(Context(), {"GET", "http://origin.invalid/x", {}, ""});
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(readAll(**resp).value_or("?"), "via proxy");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, "http://origin.invalid/x");
  EXPECT_EQ(proxy.requests()[0].header("Proxy-Authorization"), "Basic YWxpY2U6czNjcmV0");

  env.set("http_proxy", "socks5://127.0.0.1:1080");
  auto refused = newBeastHttpClient({.proxyFromEnvironment = true})
                     ->send(Context(), {"GET", "http://origin.invalid/x", {}, ""});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("http_proxy: unsupported proxy scheme \"socks5\""),
            std::string::npos)
      << refused.error().message();
}

TEST_P(HttpClients, OneClientServesConcurrentRequests) {
  HttpTestServer server([](HttpExchange& ex) {
    ex.sendHead(200);
    ex.sleep(20ms);
    ex.sendBody("for " + ex.request().target);
    ex.finish();
  });
  auto http = client();
  std::atomic<int> good{0};
  {
    std::vector<std::jthread> workers;
    for (int t = 0; t < 4; ++t) {
      workers.emplace_back([&, t] {
        for (int i = 0; i < 5; ++i) {
          std::string target = "/t" + std::to_string(t) + "/" + std::to_string(i);
          auto resp = http->send(Context(), {"GET", server.url(target), {}, ""});
          if (resp && readAll(**resp).value_or("") == "for " + target) ++good;
        }
      });
    }
  }
  EXPECT_EQ(good.load(), 20);
}

}  // namespace
}  // namespace tw::net
