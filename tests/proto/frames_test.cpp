#include "proto/frames.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tw::proto {
namespace {

template <class F>
std::string enc(const F& f) {
  std::string out;
  encode(out, f);
  return out;
}

TEST(Frames, PingAndPongAreTheTypeAlone) {
  EXPECT_EQ(enc(Envelope{.T = "ping"}), "{\"t\":\"ping\"}\n");
  EXPECT_EQ(enc(Envelope{.T = "pong"}), "{\"t\":\"pong\"}\n");
  EXPECT_EQ(enc(Envelope{.T = "cancel", .ID = "r1"}), "{\"t\":\"cancel\",\"id\":\"r1\"}\n");
}

TEST(Frames, HelloByteForByte) {
  Hello h;
  h.Token = "tok<&>";
  h.AgentID = "00000000-0000-0000-0000-000000000000";
  h.AgentVersion = "1.0.0";
  h.Capabilities.GPU = "RTX 4090";
  h.Capabilities.VRAMMb = 0;
  h.Capabilities.MaxConcurrency = 1;
  h.Capabilities.Models = std::vector<std::string>{"llama3:8b", "qwen2:7b"};
  EXPECT_EQ(enc(h),
            R"({"t":"hello","protocol":1,"token":"tok\u003c\u0026\u003e",)"
            R"("agent_id":"00000000-0000-0000-0000-000000000000","agent_version":"1.0.0",)"
            R"("capabilities":{"models":["llama3:8b","qwen2:7b"],"gpu":"RTX 4090","vram_mb":0,)"
            R"("max_concurrency":1}})"
            "\n");
  h.Capabilities.Models = std::vector<std::string>{};
  EXPECT_NE(enc(h).find(R"("models":[],)"), std::string::npos);
  h.Capabilities.Models.reset();
  EXPECT_NE(enc(h).find(R"("models":null,)"), std::string::npos);
  h.Token.clear();
  EXPECT_NE(enc(h).find(R"("token":"",)"), std::string::npos);
}

TEST(Frames, EndErrAndChunkAlwaysCarryAnId) {
  End e;
  e.Usage = {.PromptTokens = 12,
             .EvalTokens = 34,
             .TotalDurationNs = 9'000'000'000'000'000'000,
             .EvalDurationNs = -1};
  EXPECT_EQ(enc(e), R"({"t":"end","id":"","usage":{"prompt_tokens":12,"eval_tokens":34,)"
                    R"("total_duration_ns":9000000000000000000,"eval_duration_ns":-1}})"
                    "\n");
  EXPECT_EQ(enc(Err{.ID = "", .Code = "overloaded", .Message = "gpu busy"}),
            "{\"t\":\"err\",\"id\":\"\",\"code\":\"overloaded\",\"message\":\"gpu busy\"}\n");
  std::string out;
  ASSERT_FALSE(encode(out, Chunk{.ID = "", .Delta = "{}"}));
  EXPECT_EQ(out, "{\"t\":\"chunk\",\"id\":\"\",\"delta\":{}}\n");
}

TEST(Frames, ChunkEmbedsTheLineCompactedAndEscaped) {
  std::string line =
      R"({"model":"m", "message":{"role":"assistant","content":"<p>a & b</p>"}, "eval_count": 1.50e2, "x":"\u00e9"})";
  std::string out;
  ASSERT_FALSE(encode(out, Chunk{.ID = "r7", .Delta = line}));
  EXPECT_EQ(
      out,
      R"({"t":"chunk","id":"r7","delta":{"model":"m","message":{"role":"assistant",)"
      R"("content":"\u003cp\u003ea \u0026 b\u003c/p\u003e"},"eval_count":1.50e2,"x":"\u00e9"}})"
      "\n");
  // The frame is JSON whose delta is the line's value.
  auto parsed = nlohmann::json::parse(out);
  EXPECT_EQ(parsed["delta"], nlohmann::json::parse(line));
}

TEST(Frames, ChunkOfALineThatIsNotJsonIsRefused) {
  for (std::string bad : {"not json", "{\"a\":", "", "{} {}", "\"\xff\""}) {
    std::string out = "before";
    EXPECT_TRUE(encode(out, Chunk{.ID = "r", .Delta = bad})) << bad;
    EXPECT_EQ(out, "before");
  }
}

TEST(Frames, WelcomeDefaultsAndTypes) {
  auto w = decodeWelcome(R"({"t":"welcome","session":"s-1"})");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->Session, "s-1");
  EXPECT_EQ(w->HeartbeatMs, 0);
  EXPECT_EQ(w->MaxConcurrency, 0);
  EXPECT_EQ(w->ReqTimeoutMs, 0);
  w = decodeWelcome(
      R"({"t":"anything","session":"s","heartbeat_ms":5000,"max_concurrency":-3,"req_timeout_ms":9223372036854775807,"extra":[1]})");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->T, "anything");
  EXPECT_EQ(w->HeartbeatMs, 5000);
  EXPECT_EQ(w->MaxConcurrency, -3);
  EXPECT_EQ(w->ReqTimeoutMs, INT64_MAX);
  for (std::string bad :
       {R"({"heartbeat_ms":"5"})", R"({"max_concurrency":1.5})",
        R"({"req_timeout_ms":9223372036854775808})", "[]", "null", "", "{\"session\":\"\xc3\"}"}) {
    EXPECT_FALSE(decodeWelcome(bad)) << bad;
  }
}

// The request as one pass over a received frame yields it.
std::optional<Req> reqOf(const std::string& message) {
  auto in = decodeIncoming(message);
  return in ? in->req : std::nullopt;
}

TEST(Frames, ReqKeepsThePayloadBytesAsTheyStood) {
  std::string payload = R"({ "model" : "llama3",  "messages":[{"content":"<x>"}], "n": 1.0 })";
  auto r = reqOf(R"({"t":"req","id":"r1","op":"chat","stream":true,"payload":)" + payload + "}\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->T, "req");
  EXPECT_EQ(r->ID, "r1");
  EXPECT_EQ(r->Op, "chat");
  EXPECT_TRUE(r->Stream);
  EXPECT_EQ(r->Payload, payload);

  auto bare = reqOf(R"({"t":"req"})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->ID, "");
  EXPECT_FALSE(bare->Stream);
  EXPECT_EQ(bare->Payload, "");
  auto nullPayload = reqOf(R"({"t":"req","payload":null,"stream":null})");
  ASSERT_TRUE(nullPayload);
  EXPECT_EQ(nullPayload->Payload, "");
  auto later = reqOf(R"({"payload":{"a":1},"t":"req","payload":{"b":2}})");
  ASSERT_TRUE(later);
  EXPECT_EQ(later->Payload, R"({"b":2})");
}

// A request member of the wrong type spoils the request but not the frame's
// head; a head that does not decode spoils the frame.
TEST(Frames, ReqWithMembersOfTheWrongTypeDoesNotDecode) {
  for (std::string bad : {R"({"t":"req","stream":"yes"})", R"({"t":"req","op":["chat"]})",
                          R"({"stream":1,"t":"req","op":"chat"})"}) {
    auto in = decodeIncoming(bad);
    ASSERT_TRUE(in) << bad;
    EXPECT_EQ(in->head.T, "req") << bad;
    EXPECT_FALSE(in->req) << bad;
  }
  for (std::string bad :
       {R"({"t":"req","id":5})", R"({"t":"req","payload":{"a":})", R"(["req"])"}) {
    EXPECT_FALSE(decodeIncoming(bad)) << bad;
  }
}

TEST(Frames, OnlyAReqCarriesARequest) {
  // Request members of any type beside another frame type are no concern.
  auto cancel = decodeIncoming(R"({"t":"cancel","id":"r9","op":5,"whatever":{"deep":[1,2,3]}})");
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->head.T, "cancel");
  EXPECT_EQ(cancel->head.ID, "r9");
  EXPECT_FALSE(cancel->req);
  for (std::string bad :
       {"", "42", "\"ping\"", "{\"t\":1}", "{\"t\":\"ping\"", "{\"t\":\"ping\"} x"}) {
    EXPECT_FALSE(decodeIncoming(bad)) << bad;
  }
}

TEST(Frames, OpPathsIsAnExactAllowList) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"chat", "/api/chat"},  {"generate", "/api/generate"}, {"embeddings", "/api/embeddings"},
      {"Chat", std::nullopt}, {"pull", std::nullopt},        {"chat ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [op, path] : cases) {
    auto got = lookupOp(op);
    EXPECT_EQ(got.has_value(), path.has_value()) << op;
    if (got && path) {
      EXPECT_EQ(*got, *path);
    }
  }
}

}  // namespace
}  // namespace tw::proto
