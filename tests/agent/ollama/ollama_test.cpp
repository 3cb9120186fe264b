/*
 * Drives ollamaClient over HTTP against test servers that answer with scripted bodies, stalls or
 * dropped connections. The fixture builds a client with a list of served models, and runOn
 * collects the streamed chunks beside the final result, so tests can compare chunks, error code,
 * message and token counts, and often the requests the server recorded. The memory tests at the
 * end use a stateful server that remembers loaded models, to check which ones the client unloads.
 * A client needs its models set before a run, or the run is refused without a request.
 */
#include "agent/ollama/ollama.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "support/http_server.hpp"
#include "support/log_capture.hpp"

namespace tw {
namespace {

using namespace std::chrono_literals;
using testing::HttpExchange;
using testing::HttpTestServer;

struct RunOutcome {
  std::vector<std::string> chunks;
  ollamaClient::RunResult result;
};

class OllamaTest : public ::testing::Test {
 protected:
  // A client of the given stand-in that serves the given models.
  std::shared_ptr<ollamaClient> clientOf(const HttpTestServer& server,
                                         std::vector<std::string> models = {"llama3:8b"}) {
    auto c = std::make_shared<ollamaClient>(
        std::shared_ptr<net::HttpClient>(net::newPlainHttpClient()), server.url(""));
    c->setModels(models);
    return c;
  }

  static proto::Req chat(std::string payload, std::string op = "chat") {
    return proto::Req{.T = "req", .ID = "r1", .Op = std::move(op), .Payload = std::move(payload)};
  }

  static RunOutcome runOn(ollamaClient& c, const proto::Req& req,
                          const Context& ctx = Context::background()) {
    RunOutcome out;
    // The callback appends to a local by reference, which relies on run making its last call
    // before it returns.
    out.result = c.run(
        ctx, [&](std::string line) { out.chunks.push_back(std::move(line)); }, req);
    return out;
  }
};

// Streams the given lines as a chunked body, one piece each.
HttpTestServer::Handler streaming(std::vector<std::string> pieces) {
  // Captures the pieces by value, because the handler outlives this call.
  return [pieces](HttpExchange& ex) {
    ex.sendHead(200, {{"Content-Type", "application/x-ndjson"}});
    for (const auto& p : pieces) ex.sendBody(p);
    ex.finish();
  };
}

// The odd spacing and the bare "<" could change if the client parsed and re-encoded the payload,
// so comparing the received body with this string catches that.
const std::string kPayload =
    R"({"model":"llama3:8b","messages":[{"role":"user","content":"hi <3"}],  "stream":true})";

TEST_F(OllamaTest, StreamsEveryLineThenTheFinalCounts) {
  HttpTestServer server(streaming({
      "{\"message\":{\"content\":\"Hel\"},\"done\":false}\n",
      "{\"message\":{\"content\":\"lo\"},\"done\":false}\r\n",
      "\n   \n\t\n",  // blank lines produce nothing
      R"({"done":true,"prompt_eval_count":7,"eval_count":2,"total_duration":12345678901,"eval_duration":999})",
  }));
  auto c = clientOf(server);
  auto out = runOn(*c, chat(kPayload));
  ASSERT_FALSE(out.result.err) << out.result.err.message();
  EXPECT_EQ(out.result.code, "");
  // Two messages plus the final record, which is passed on too although it has no line feed; the
  // blank lines add nothing.
  ASSERT_EQ(out.chunks.size(), 3u);
  EXPECT_EQ(out.chunks[0], "{\"message\":{\"content\":\"Hel\"},\"done\":false}");
  EXPECT_EQ(out.chunks[1], "{\"message\":{\"content\":\"lo\"},\"done\":false}");  // CR dropped
  EXPECT_EQ(out.result.usage.PromptTokens, 7);
  EXPECT_EQ(out.result.usage.EvalTokens, 2);
  // 12345678901 does not fit in 32 bits, so the duration has to be carried in a 64-bit value.
  EXPECT_EQ(out.result.usage.TotalDurationNs, 12345678901);
  EXPECT_EQ(out.result.usage.EvalDurationNs, 999);

  // The payload reached Ollama byte for byte, as JSON, at the operation's path.
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/chat");
  EXPECT_EQ(reqs[0].body, kPayload);
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
}

TEST_F(OllamaTest, EachOperationGoesToItsPath) {
  for (auto [op, path] :
       std::vector<std::pair<std::string, std::string>>{{"chat", "/api/chat"},
                                                        {"generate", "/api/generate"},
                                                        {"embeddings", "/api/embeddings"}}) {
    HttpTestServer server(streaming({R"({"embedding":[0.1,0.2]})"}));
    auto c = clientOf(server);
    auto out = runOn(*c, chat(R"({"model":"llama3:8b","prompt":"x"})", op));
    ASSERT_FALSE(out.result.err) << op;
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].target, path);
    // One object on one line: one chunk, and no counts without done.
    ASSERT_EQ(out.chunks.size(), 1u);
    EXPECT_EQ(out.result.usage.EvalTokens, 0);
  }
}

TEST_F(OllamaTest, RefusalsNeverReachOllama) {
  struct Case {
    proto::Req req;
    std::string code, message;
  };
  // Operations and model names are matched exactly, case included: "Chat" and "LLAMA3:8B" are
  // refused, and "llama3" does not stand for "llama3:8b". A payload without a usable string model
  // is reported as model "" rather than as a parse error.
  const std::vector<Case> cases = {
      {chat(kPayload, "Chat"), "op_denied", R"(op "Chat" not allowed)"},
      {chat(kPayload, "pull"), "op_denied", R"(op "pull" not allowed)"},
      {chat(R"({"messages":[]})"), "model_unavailable", R"(model "" unavailable)"},
      {chat(""), "model_unavailable", R"(model "" unavailable)"},
      {chat("not json"), "model_unavailable", R"(model "" unavailable)"},
      {chat(R"({"model":5})"), "model_unavailable", R"(model "" unavailable)"},
      {chat(R"({"model":"llama3"})"), "model_unavailable", R"(model "llama3" unavailable)"},
      {chat(R"({"model":"LLAMA3:8B"})"), "model_unavailable", R"(model "LLAMA3:8B" unavailable)"},
      {chat(R"({"model":"new:latest"})"), "model_unavailable", R"(model "new:latest" unavailable)"},
  };
  HttpTestServer server(streaming({"{}"}));
  auto c = clientOf(server);
  for (const auto& tc : cases) {
    auto out = runOn(*c, tc.req);
    EXPECT_EQ(out.result.code, tc.code) << tc.req.Payload;
    EXPECT_EQ(out.result.err.message(), tc.message);
    EXPECT_TRUE(out.chunks.empty());
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(OllamaTest, NonOkStatusIsAnErrorWithoutChunks) {
  HttpTestServer server(
      [](HttpExchange& ex) { ex.respond(404, R"({"error":"model 'llama3:8b' not found"})"); });
  auto c = clientOf(server);
  auto out = runOn(*c, chat(kPayload));
  EXPECT_EQ(out.result.code, "ollama_error");
  EXPECT_EQ(out.result.err.message(), "ollama status 404");
  EXPECT_TRUE(out.chunks.empty());
}

TEST_F(OllamaTest, OllamaNotRunningIsAnOllamaError) {
  std::string url;
  {
    // The address comes from a server that is destroyed before the client uses it, so connecting
    // is expected to fail.
    HttpTestServer gone([](HttpExchange&) {});
    url = gone.url("");
  }
  auto c = std::make_shared<ollamaClient>(
      std::shared_ptr<net::HttpClient>(net::newPlainHttpClient()), url);
  c->setModels({"llama3:8b"});
  auto out = runOn(*c, chat(kPayload));
  EXPECT_EQ(out.result.code, "ollama_error");
  EXPECT_NE(out.result.err.message().find(url), std::string::npos) << out.result.err.message();
  auto listed = c->listModels(Context::background());
  EXPECT_FALSE(listed);
}

TEST_F(OllamaTest, TimeoutOrCancelDecideTheCode) {
  // Before the answer: only the time limit makes it "timeout"; while the
  // answer is read, any end of the context does.
  HttpTestServer server([](HttpExchange& ex) {
    // The stall is chosen by the model name found as text in the request body; the other model
    // gets a head and one line first.
    if (ex.request().body.find("stall-before") != std::string::npos) {
      ex.sleep(10s);
      return;
    }
    ex.sendHead(200);
    ex.sendBody("{\"done\":false}\n");
    ex.sleep(10s);
  });
  auto c = clientOf(server, {"stall-before", "stall-during"});
  struct Case {
    std::string model;
    bool deadline;
    std::string code;
    std::size_t chunks;
  };
  // The "stall-during" rows expect one chunk, because the line sent before the stall must already
  // have reached the callback when the context ends.
  const std::vector<Case> cases = {
      {"stall-before", true, "timeout", 0},
      {"stall-before", false, "ollama_error", 0},
      {"stall-during", true, "timeout", 1},
      {"stall-during", false, "timeout", 1},
  };
  for (const auto& tc : cases) {
    auto [ctx, cancel] =
        tc.deadline ? withTimeout(Context::background(), 300ms) : withCancel(Context::background());
    std::jthread canceller;
    if (!tc.deadline) {
      // The thread holds its own copy of cancel. The jthread joins when the loop body ends, so no
      // canceller outlives its case.
      canceller = std::jthread([c = cancel] {
        std::this_thread::sleep_for(300ms);
        c();
      });
    }
    auto start = Clock::now();
    auto out = runOn(*c, chat(R"({"model":")" + tc.model + R"("})"), ctx);
    // The server sleeps 10 s, so finishing within 5 s shows that the context, which ends after 300
    // ms, stopped the run.
    EXPECT_LT(Clock::now() - start, 5s) << "the abort must not wait for the server";
    EXPECT_EQ(out.result.code, tc.code) << tc.model << " deadline=" << tc.deadline;
    EXPECT_TRUE(out.result.err);
    EXPECT_EQ(out.chunks.size(), tc.chunks);
  }
}

TEST_F(OllamaTest, DroppedConnectionAfterSomeLines) {
  HttpTestServer server([](HttpExchange& ex) {
    ex.sendHead(200);
    ex.sendBody("{\"n\":1}\n{\"n\":2}\n");
    // A third record is cut off mid-line; it must not come out as a chunk.
    ex.sendBody("{\"n\":");
    ex.drop();
  });
  auto c = clientOf(server);
  auto out = runOn(*c, chat(kPayload));
  EXPECT_EQ(out.chunks, (std::vector<std::string>{"{\"n\":1}", "{\"n\":2}"}));
  EXPECT_EQ(out.result.code, "ollama_error");
  EXPECT_TRUE(out.result.err);
}

TEST_F(OllamaTest, LineOverFourMegabytesStopsTheStream) {
  HttpTestServer server([](HttpExchange& ex) {
    ex.sendHead(200);
    ex.sendBody("{\"first\":true}\n");
    // kOllamaLineMax characters plus the two quotes put this line two bytes over the limit. The
    // line after it is not delivered, because reading stops at the error.
    ex.sendBody("\"" + std::string(kOllamaLineMax, 'x') + "\"\n");
    ex.sendBody("{\"never\":true}\n");
    ex.finish();
  });
  auto c = clientOf(server);
  auto out = runOn(*c, chat(kPayload));
  EXPECT_EQ(out.chunks, std::vector<std::string>{"{\"first\":true}"});
  EXPECT_EQ(out.result.code, "ollama_error");
  EXPECT_EQ(out.result.err.message(), "line longer than 4194304 bytes");
}

TEST_F(OllamaTest, LinesThatAreNotJsonPassAndLaterFinalLinesWin) {
  // Each of the five lines is passed on whether or not it decodes. For the counts, only a record
  // that decodes with done equal to true matters, and the last such one wins: 1 is replaced by 4,
  // while 50 and 3 are ignored.
  HttpTestServer server(streaming({
      "not json at all\n",
      "{\"done\":true,\"eval_count\":1}\n",
      "{\"done\":\"yes\",\"eval_count\":50}\n",  // wrong type: no counts from it
      "{\"done\":true,\"eval_count\":3,\"prompt_eval_count\":1.5}\n",  // does not decode
      "{\"done\":true,\"eval_count\":4}",
  }));
  auto c = clientOf(server);
  auto out = runOn(*c, chat(kPayload));
  ASSERT_FALSE(out.result.err);
  EXPECT_EQ(out.chunks.size(), 5u);
  EXPECT_EQ(out.chunks[0], "not json at all");
  EXPECT_EQ(out.result.usage.EvalTokens, 4);
  EXPECT_EQ(out.result.usage.PromptTokens, 0);
}

TEST_F(OllamaTest, ListModelsInOrder) {
  struct Case {
    int status;
    std::string body;
    bool ok;
    std::vector<std::string> names;
  };
  // Success depends on the body alone: an object whose "models" is absent, null or empty gives an
  // empty list, while a wrongly typed name or a body that is not JSON gives an error.
  const std::vector<Case> cases = {
      {200,
       R"({"models":[{"name":"qwen2:7b","size":1},{"name":"llama3:8b"}]})",
       true,
       {"qwen2:7b", "llama3:8b"}},
      {200, R"({"models":[]})", true, {}},
      {500, R"({"error":"boom"})", true, {}},  // the status is not examined
      {200, R"({"models":null})", true, {}},
      {200, "<html>", false, {}},
      {200, R"({"models":[{"name":1}]})", false, {}},
  };
  for (const auto& tc : cases) {
    // The handler can refer to tc because the server is destroyed at the end of each iteration,
    // before tc changes.
    HttpTestServer server([&](HttpExchange& ex) { ex.respond(tc.status, tc.body); });
    auto c = clientOf(server);
    auto listed = c->listModels(Context::background());
    EXPECT_EQ(listed.has_value(), tc.ok) << tc.body;
    if (listed) {
      EXPECT_EQ(*listed, tc.names);
    }
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].method, "GET");
    EXPECT_EQ(server.requests()[0].target, "/api/tags");
    EXPECT_EQ(server.requests()[0].body, "");
  }
}

TEST_F(OllamaTest, ListModelsGivesUpAfterFiveSeconds) {
  HttpTestServer server([](HttpExchange& ex) { ex.sleep(20s); });
  auto c = clientOf(server);
  auto start = Clock::now();
  auto listed = c->listModels(Context::background());
  auto took = Clock::now() - start;
  ASSERT_FALSE(listed);
  EXPECT_TRUE(isDeadlineExceeded(listed.error())) << listed.error().message();
  // The lower bound of 4900 ms leaves a little slack below the five seconds; the 15 s ceiling
  // stays under the server's 20 s sleep, so the end of that sleep cannot pass for the timeout.
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 15s);
}

TEST(OllamaModels, SetReplacesAndMatchesExactly) {
  // No HTTP client is passed, since this test only sets and matches names and never runs a
  // request.
  ollamaClient c(nullptr);
  c.setModels({"llama3:8b", "llama3:8b", "qwen2:7b"});
  EXPECT_TRUE(c.hasModel("llama3:8b"));
  EXPECT_FALSE(c.hasModel("llama3"));
  EXPECT_FALSE(c.hasModel("Llama3:8b"));
  c.setModels({});
  EXPECT_FALSE(c.hasModel("llama3:8b"));
}


// An Ollama that keeps what it holds in memory: an answered request loads
// its model, a keep-alive of zero unloads it.
class MemoryOllama {
 public:
  explicit MemoryOllama(std::set<std::string> running)
      : running_(std::move(running)), server_([this](HttpExchange& ex) { handle(ex); }) {}

  // Returns a copy made under the lock, because the handler adds to the list while requests are
  // served.
  std::vector<std::string> unloads() {
    std::lock_guard lock(mu_);
    return unloads_;
  }
  std::vector<std::string> targets() {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) out.push_back(r.target);
    return out;
  }
  const HttpTestServer& server() const { return server_; }

 private:
  void handle(HttpExchange& ex) {
    // One lock covers the whole request, so a listing never sees a load or unload half done.
    std::lock_guard lock(mu_);
    if (ex.request().target == "/api/ps") {
      std::string body = R"({"models":[)";
      for (const auto& m : running_) {
        // A comma is needed only after an earlier entry: the body ends in '[' before the first one
        // and in '}' after each.
        if (body.back() == '}') body += ',';
        body += R"({"name":")" + m + R"(","size_vram":1})";
      }
      ex.respond(200, body + "]}");
      return;
    }
    const std::string& body = ex.request().body;
    std::string model = modelOf(body);
    // A plain text search, so it matches only when no space follows the colon. It comes before the
    // insert below, which would otherwise count an unload request as a load.
    if (body.find(R"("keep_alive":0)") != std::string::npos) {
      running_.erase(model);
      unloads_.push_back(model);
      ex.respond(200, R"({"done":true,"done_reason":"unload"})");
      return;
    }
    running_.insert(model);
    ex.respond(200, R"({"done":true})");
  }

  std::mutex mu_;
  std::set<std::string> running_;
  std::vector<std::string> unloads_;
  // Declared last so that it is built after, and destroyed before, the members its handler uses.
  HttpTestServer server_;
};

TEST(OllamaMemory, PausingUnloadsWhatTheAgentLoadedAndLeavesTheOwnersModels) {
  MemoryOllama ollama({"owner:7b"});
  ollamaClient c(std::shared_ptr<net::HttpClient>(net::newPlainHttpClient()),
                 ollama.server().url(""));
  c.setModels({"llama3:8b", "owner:7b", "qwen2:7b"});
  // Has to come before the first run: with tracking on, the client asks /api/ps what is already
  // loaded before it uses a model.
  c.trackLoads();
  auto run = [&](const std::string& model) {
    auto r = c.run(
        Context::background(), [](std::string) {},
        proto::Req{.ID = "r", .Op = "chat", .Payload = R"({"model":")" + model + R"("})"});
    ASSERT_FALSE(r.err) << model << ": " << r.err.message();
  };
  run("llama3:8b");
  run("llama3:8b");  // known by now: no second look
  run("owner:7b");
  run("qwen2:7b");
  // The first llama3:8b run looks at /api/ps and then chats; the second goes straight to the chat.
  // owner:7b and qwen2:7b cost one look each, which makes three listings and four chats.
  EXPECT_EQ(ollama.targets(),
            (std::vector<std::string>{"/api/ps", "/api/chat", "/api/chat", "/api/ps", "/api/chat",
                                      "/api/ps", "/api/chat"}));
  testing::LogCapture log;
  c.unloadOwnModels(Context::background());
  auto unloads = ollama.unloads();
  std::sort(unloads.begin(), unloads.end());
  // owner:7b was already running when the client first asked for it, so it stays loaded even
  // though the client used it.
  EXPECT_EQ(unloads, (std::vector<std::string>{"llama3:8b", "qwen2:7b"}));
  EXPECT_EQ(log.count("ollama: unloaded llama3:8b to give the GPU's memory back"), 1u);
  // Forgotten once given back: the next pause asks nothing.
  c.unloadOwnModels(Context::background());
  EXPECT_EQ(ollama.unloads().size(), 2u);
}

TEST(OllamaMemory, WithoutTrackingNothingIsAskedOrUnloaded) {
  MemoryOllama ollama({});
  ollamaClient c(std::shared_ptr<net::HttpClient>(net::newPlainHttpClient()),
                 ollama.server().url(""));
  c.setModels({"llama3:8b"});
  auto r = c.run(
      Context::background(), [](std::string) {},
      proto::Req{.ID = "r", .Op = "chat", .Payload = R"({"model":"llama3:8b"})"});
  ASSERT_FALSE(r.err);
  c.unloadOwnModels(Context::background());
  // The server started with nothing loaded, so with tracking on this model would count as the
  // client's own. The single /api/chat shows that neither a listing nor an unload was sent.
  EXPECT_EQ(ollama.targets(), std::vector<std::string>{"/api/chat"});
}

}  // namespace
}  // namespace tw
