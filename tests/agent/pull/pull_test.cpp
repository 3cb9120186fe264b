/*
 * Tests model pulling from the formatting helpers up to the whole console session. The lower-level
 * tests cover the byte and progress texts and pullModel, which reads JSON records line by line
 * from a scripted server and turns them into progress texts and a final error or none. The console
 * tests run pullSession with scripted input, captured output and a fake agent call: it takes a
 * name from the arguments or a prompt, pulls the model and tells the agent to refresh. Output is
 * mostly compared as one exact string, carriage returns and padding included.
 */
#include "agent/pull/pull.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <thread>

#include "support/http_server.hpp"

namespace tw {
namespace {

using namespace std::chrono_literals;
using testing::HttpExchange;
using testing::HttpTestServer;

TEST(HumanBytes, UnitChosenByWholeDivision) {
  // The unit is the largest power of 1024 that fits whole, and rounding to one decimal comes
  // after. So 1048575 stays in KiB: 1048575 / 1024 = 1023.999, printed as 1024.0 KiB and not 1.0
  // MiB. INT64_MAX is just under 2^63 = 8 * 2^60, hence 8.0 EiB. Negative values stay in bytes.
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {0, "0 B"},
      {-5, "-5 B"},
      {INT64_MIN, "-9223372036854775808 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1048575, "1024.0 KiB"},
      {1048576, "1.0 MiB"},
      {4294967296, "4.0 GiB"},
      {5000000000, "4.7 GiB"},
      {INT64_MAX, "8.0 EiB"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(humanBytes(n), want) << n;
}

TEST(FormatPullProgress, StatusAloneWithoutASizeElseThePercentageAndBothSizes) {
  struct Case {
    std::string status;
    std::int64_t completed, total;
    std::string want;
  };
  // With a total of zero or less only the status is shown. Otherwise the percentage is completed /
  // total * 100, padded to five characters after two spaces: 1536 / 4096 gives " 37.5", which
  // lines up with "100.0".
  const std::vector<Case> cases = {
      {"pulling manifest", 0, 0, "pulling manifest"},
      {"verifying", 10, -1, "verifying"},
      {"", 5, 0, ""},
      {"downloading", 1536, 4096, "downloading   37.5%  (1.5 KiB / 4.0 KiB)"},
      {"pulling 6a0746a1ec1a", 4096, 4096, "pulling 6a0746a1ec1a  100.0%  (4.0 KiB / 4.0 KiB)"},
      // Not clamped either way.
      {"x", 8192, 4096, "x  200.0%  (8.0 KiB / 4.0 KiB)"},
      {"x", -2048, 4096, "x  -50.0%  (-2048 B / 4.0 KiB)"},
      {"x", 0, 1, "x    0.0%  (0 B / 1 B)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatPullProgress(c.status, c.completed, c.total), c.want) << c.status;
  }
}

// A stand-in Ollama that answers the pull with the given lines.
HttpTestServer::Handler pullAnswer(int status, std::vector<std::string> pieces) {
  // A failing status is still followed by the body, so a test can check that the client ignores
  // it.
  return [status, pieces](HttpExchange& ex) {
    ex.sendHead(status, {{"Content-Type", "application/x-ndjson"}});
    for (const auto& p : pieces) ex.sendBody(p);
    ex.finish();
  };
}

struct PullOutcome {
  Error err;
  std::vector<std::string> texts;
};

PullOutcome pullFrom(const HttpTestServer& server, const std::string& name = "llama3.2:1b",
                     bool withCallback = true) {
  ollamaClient c(std::shared_ptr<net::HttpClient>(net::newPlainHttpClient()), server.url(""));
  PullOutcome out;
  ollamaClient::ProgressFn fn;
  // Without this assignment fn stays empty, and pullModel has to accept that.
  if (withCallback) fn = [&](std::string t) { out.texts.push_back(std::move(t)); };
  out.err = c.pullModel(Context::background(), name, fn);
  return out;
}

TEST(PullModel, SendsTheNameAndFollowsTheRecordsToSuccess) {
  // The records end in LF, in CR LF and, for the last, in nothing, with blank lines between them;
  // all four must still be followed.
  HttpTestServer server(pullAnswer(
      200, {"{\"status\":\"pulling manifest\"}\n",
            "{\"status\":\"downloading\",\"digest\":\"sha256:ab\",\"total\":4096,\"completed\":"
            "1536}\r\n",
            "\n   \n", "{\"status\":\"verifying sha256 digest\"}\n", "{\"status\":\"success\"}"}));
  auto out = pullFrom(server, " Llama <3> ");
  EXPECT_FALSE(out.err) << out.err.message();
  const std::vector<std::string> want = {"pulling manifest",
                                         "downloading   37.5%  (1.5 KiB / 4.0 KiB)",
                                         "verifying sha256 digest", "success"};
  EXPECT_EQ(out.texts, want);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/pull");
  EXPECT_EQ(reqs[0].header("Content-Type").value_or(""), "application/json");
  // The name exactly as given, in the JSON encoder's HTML-safe form.
  EXPECT_EQ(reqs[0].body, R"({"model":" Llama \u003c3\u003e ","stream":true})");
}

TEST(PullModel, OnlyTheLastRecordThatDecodesCounts) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::string want;  // empty: success
  };
  // {"total":5} decodes with an empty status, so it undoes an earlier success, whereas "[1]" or a
  // status of the wrong type leaves that success standing. A record cut off at the end of the body
  // fails to decode and is skipped the same way. The comparison with "success" is exact, and an
  // error field ends the reading whatever the status beside it says.
  const std::vector<Case> cases = {
      {"empty body", {}, "pull ended without success (last status: \"\")"},
      {"success then another status",
       {"{\"status\":\"success\"}\n", "{\"status\":\"pulling\"}\n"},
       "pull ended without success (last status: \"pulling\")"},
      {"success then garbage", {"{\"status\":\"success\"}\n", "not json\n", "[1]\n"}, ""},
      {"empty status after success",
       {"{\"status\":\"success\"}\n", "{\"total\":5}\n"},
       "pull ended without success (last status: \"\")"},
      {"case and spaces count",
       {"{\"status\":\"Success\"}\n"},
       "pull ended without success (last status: \"Success\")"},
      {"trailing space",
       {"{\"status\":\"success \"}\n"},
       "pull ended without success (last status: \"success \")"},
      {"quoted like Go",
       {"{\"status\":\"a \\\"b\\\"\\\\ \\u0001\\t\"}\n"},
       "pull ended without success (last status: \"a \\\"b\\\"\\\\ \\x01\\t\")"},
      {"error wins over success",
       {"{\"status\":\"success\",\"error\":\"disk full\"}\n"},
       "disk full"},
      {"error stops the stream",
       {"{\"status\":\"pulling\"}\n", "{\"error\":\"pull model manifest: file does not exist\"}\n",
        "{\"status\":\"success\"}\n"},
       "pull model manifest: file does not exist"},
      // Records that do not decode are no news: wrong types, numbers out of range.
      {"undecodable records are skipped",
       {"{\"status\":\"success\"}\n", "{\"status\":5}\n", "{\"total\":\"big\",\"status\":\"x\"}\n",
        "{\"status\":\"y\",\"completed\":99999999999999999999}\n"},
       ""},
      {"status that is not UTF-8 is skipped",
       {"{\"status\":\"success\"}\n", "{\"status\":\"bad \xff\xfe\"}\n"},
       ""},
      {"body cut off mid-record",
       {"{\"status\":\"downloading\"}\n", "{\"status\":\"succ"},
       "pull ended without success (last status: \"downloading\")"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> pieces = c.lines;
    HttpTestServer server(pullAnswer(200, pieces));
    auto out = pullFrom(server);
    // A successful pull has an empty error message, so an empty want doubles as the check for
    // success.
    EXPECT_EQ(out.err.message(), c.want) << c.name;
  }
}

TEST(PullModel, ErrorRecordIsNotShownAndStatusFailuresReadNoBody) {
  HttpTestServer failing(pullAnswer(200, {"{\"status\":\"a\"}\n", "{\"error\":\"boom\"}\n"}));
  auto out = pullFrom(failing);
  EXPECT_EQ(out.err.message(), "boom");
  EXPECT_EQ(out.texts, std::vector<std::string>{"a"});

  // The body claims success, so a client that read it after the 404 would show that text.
  HttpTestServer missing(pullAnswer(404, {"{\"status\":\"success\"}\n"}));
  auto notFound = pullFrom(missing);
  EXPECT_EQ(notFound.err.message(), "ollama status 404");
  EXPECT_TRUE(notFound.texts.empty());
}

TEST(PullModel, WithoutACallbackTheResultIsTheSame) {
  HttpTestServer ok(pullAnswer(
      200, {"{\"status\":\"downloading\",\"total\":9}\n", "{\"status\":\"success\"}\n"}));
  EXPECT_FALSE(pullFrom(ok, "m", false).err);
  HttpTestServer bad(pullAnswer(200, {"{\"status\":\"pulling\"}\n"}));
  EXPECT_EQ(pullFrom(bad, "m", false).err.message(),
            "pull ended without success (last status: \"pulling\")");
}

// A line longer than 1 MiB ends the reading with the line reader's error,
// and memory stays bounded by that limit.
TEST(PullModel, OverlongLineIsAnError) {
  // A little over 2 MiB, about twice the limit of 1048576 bytes. The success record before it does
  // not help: a failed read overrides the last status.
  std::string huge = "{\"status\":\"" + std::string(2 * 1024 * 1024, 'x') + "\"}\n";
  HttpTestServer server(pullAnswer(200, {"{\"status\":\"success\"}\n", huge}));
  auto out = pullFrom(server);
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err.message(), "line longer than 1048576 bytes");
}

TEST(PullModel, UnreachableOllamaAndCancelAreTheTransportsErrors) {
  std::string gone;
  {
    HttpTestServer s([](HttpExchange&) {});
    gone = s.url("");
  }
  ollamaClient c(std::shared_ptr<net::HttpClient>(net::newPlainHttpClient()), gone);
  Error err = c.pullModel(Context::background(), "m", nullptr);
  ASSERT_TRUE(err);
  // rfind with position 0 can match only at the beginning, so this is a prefix test; what follows
  // the colon is left unchecked.
  EXPECT_EQ(err.message().rfind("POST \"" + gone + "/api/pull\": ", 0), 0u) << err.message();

  // Sends one record and then stays quiet for 10 s, so a pull that ends within 5 s was ended by
  // the cancel at 300 ms.
  HttpTestServer stalls([](HttpExchange& ex) {
    ex.sendHead(200);
    ex.sendBody("{\"status\":\"pulling\"}\n");
    ex.sleep(10s);
  });
  ollamaClient slow(std::shared_ptr<net::HttpClient>(net::newPlainHttpClient()), stalls.url(""));
  auto [ctx, cancel] = withCancel(Context::background());
  std::jthread canceller([&, c = cancel] {
    std::this_thread::sleep_for(300ms);
    c();
  });
  auto begin = Clock::now();
  Error cancelled = slow.pullModel(ctx, "m", nullptr);
  EXPECT_TRUE(isCanceled(cancelled)) << cancelled.message();
  EXPECT_LT(Clock::now() - begin, 5s);
}

// --- the console ---

class StringWriter final : public Writer {
 public:
  Error write(std::string_view d) override {
    std::lock_guard lock(mu);
    // Appending keeps a carriage return as a plain character instead of overwriting the line, so
    // the tests see each redraw.
    text.append(d);
    return {};
  }
  std::string get() {
    std::lock_guard lock(mu);
    return text;
  }

 private:
  std::mutex mu;
  std::string text;
};

// Standard input as a list of pieces; the end of the list is the end of input.
class ScriptedInput final : public Reader {
 public:
  explicit ScriptedInput(std::deque<std::string> pieces) : pieces_(std::move(pieces)) {}
  // Gives at most one piece per call, and less when buf is smaller, keeping the rest for the next
  // call, so a test can split a line across reads. Because zero means the end of input, a scripted
  // piece must not be empty.
  Result<std::size_t> read(std::span<char> buf) override {
    if (pieces_.empty()) return std::size_t{0};
    std::string& p = pieces_.front();
    std::size_t n = std::min(buf.size(), p.size());
    std::copy_n(p.data(), n, buf.data());
    p.erase(0, n);
    if (p.empty()) pieces_.pop_front();
    return n;
  }

 private:
  std::deque<std::string> pieces_;
};

TEST(ProgressLine, PadsToTheWidestTextDrawnSoFar) {
  StringWriter out;
  ProgressLine line(out);
  // "abc" is padded to 6 characters to cover "abcdef", and the empty text becomes 8 spaces because
  // "abcdefgh" is the widest by then. Each draw starts with a carriage return and adds no line
  // feed, so it overwrites the one before.
  line.printProgressLine("abcdef");
  line.printProgressLine("abc");
  line.printProgressLine("abcdefgh");
  line.printProgressLine("");
  line.printProgressLine("abcdefgh");
  EXPECT_EQ(out.get(), "\rabcdef\rabc   \rabcdefgh\r        \rabcdefgh");
}

TEST(ConsoleInput, LinesNeedTheirLineFeed) {
  // The second line spans two pieces: "c\r\nde" completes "abc" and leaves "de", which waits for
  // "f\n". "partial" never gets its line feed, so it is dropped and the end is reported, on a
  // repeated call as well.
  ScriptedInput in({"ab", "c\r\nde", "f\n", "partial"});
  ConsoleInput lines(in);
  EXPECT_EQ(lines.readLine(), "abc");
  EXPECT_EQ(lines.readLine(), "def");
  EXPECT_EQ(lines.readLine(), std::nullopt);
  EXPECT_EQ(lines.readLine(), std::nullopt);
}

// The bytes \xe2\x80\x94 are a dash in UTF-8, escaped so that the source file's encoding does not
// matter. The text ends without a line feed because the answer is typed on the same line.
const std::string kHeader =
    "=== Add a model to this machine's Ollama ===\n"
    "\n"
    "Browse names at https://ollama.com/library \xe2\x80\x94 for example:\n"
    "  llama3.1:8b     ~5 GB, needs ~6 GB VRAM\n"
    "  qwen2.5:14b     ~9 GB, needs ~10 GB VRAM\n"
    "  nomic-embed-text  small, for embeddings\n"
    "\n"
    "Model to pull (blank to cancel): ";
const std::string kPulling =
    "\nPulling llama3.2:1b \xe2\x80\x94 this can take several minutes. Ctrl-C to stop.\n\n";
const std::string kEnter = "\nPress Enter to close. ";

// The whole mode against a stand-in Ollama and a scripted agent.
struct Session {
  std::string output;
  std::vector<std::string> dialled;
  std::size_t inputLeft = 0;
};

Session runSession(const HttpTestServer& ollama, std::vector<std::string> args,
                   std::deque<std::string> input, Result<ipcResponse> agentAnswer) {
  StringWriter out;
  ScriptedInput in(std::move(input));
  ConsoleInput lines(in);
  ollamaClient client(std::shared_ptr<net::HttpClient>(net::newPlainHttpClient()), ollama.url(""));
  Session s;
  // Records each command and gives the same answer every time. It holds s and agentAnswer by
  // reference; both live until this function returns.
  PullConsole console{lines, out, client, [&](const Context&, std::string_view cmd) {
                        s.dialled.emplace_back(cmd);
                        return agentAnswer;
                      }};
  pullSession(Context::background(), args, console);
  s.output = out.get();
  return s;
}

// /api/tags is answered with 200 whatever status is asked for, so Ollama counts as reachable and a
// failing status hits the pull alone.
HttpTestServer::Handler ollamaThatPulls(std::vector<std::string> pullLines, int status = 200) {
  return [=](HttpExchange& ex) {
    if (ex.request().target == "/api/tags") {
      ex.respond(200, R"({"models":[]})");
      return;
    }
    ex.sendHead(status);
    for (const auto& l : pullLines) ex.sendBody(l);
    ex.finish();
  };
}

const std::vector<std::string> kGoodPull = {
    "{\"status\":\"pulling manifest\"}\n",
    "{\"status\":\"downloading\",\"total\":4096,\"completed\":1536}\n",
    "{\"status\":\"success\"}\n"};
// The widest text that kGoodPull draws. It has to stay above kGoodProgress, since these objects
// are initialised in order of definition.
const std::string kWidest = "downloading   37.5%  (1.5 KiB / 4.0 KiB)";
// kWidest is 40 characters and "success" 7, so 33 spaces fill out that draw. A last draw of 40
// spaces then wipes the line before the result is printed.
const std::string kGoodProgress = "\rpulling manifest\r" + kWidest + "\rsuccess" +
                                  std::string(kWidest.size() - 7, ' ') + "\r" +
                                  std::string(kWidest.size(), ' ');

TEST(PullConsole, NameOnTheCommandLineSkipsThePromptAndTheAgentIsTold) {
  HttpTestServer ollama(ollamaThatPulls(kGoodPull));
  ipcResponse connected{.State = "connected"};
  // The blanks around the argument are trimmed, as the bare name in the output shows. The one
  // scripted line answers the closing prompt.
  auto s = runSession(ollama, {" llama3.2:1b "}, {"\n"}, connected);
  EXPECT_EQ(s.output, kPulling + kGoodProgress +
                          "\rPulled llama3.2:1b.\n"
                          "The agent is re-detecting its models; it will be available in a "
                          "moment.\n" +
                          kEnter);
  EXPECT_EQ(s.dialled, std::vector<std::string>{"refresh"});
}

TEST(PullConsole, EveryEndingShowsItsTexts) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::deque<std::string> input;
    std::vector<std::string> pull;
    int pullStatus;
    Result<ipcResponse> agent;
    std::string want;  // "<ollama>" stands for the stand-in's address
  };
  const ipcResponse agentError{.State = "error", .Error = "pipe says <no>"};
  // The Error text decides, not State: with no text the answer counts as success.
  const ipcResponse agentErrorEmpty{.State = "error"};
  const std::string refreshed =
      "The agent is re-detecting its models; it will be available in a moment.\n";
  // Where a name is prompted for, the input has to hold the name and then the Enter for the
  // closing prompt. If input ends at the name prompt, the session prints a line break and leaves
  // without kEnter; at the closing prompt an empty input is accepted, as in the 404 row. A failed
  // agent call still reports the model as pulled and adds a hint.
  const std::vector<Case> cases = {
      {"prompt then blank",
       {},
       {"  \n", "\n"},
       kGoodPull,
       200,
       ipcResponse{},
       kHeader + "Nothing to do.\n" + kEnter},
      {"blank arguments prompt too",
       {" ", ""},
       {"\n", "\n"},
       kGoodPull,
       200,
       ipcResponse{},
       kHeader + "Nothing to do.\n" + kEnter},
      {"input ends at the prompt", {}, {"llama"}, kGoodPull, 200, ipcResponse{}, kHeader + "\n"},
      {"typed name",
       {},
       {" llama3.2:1b\r\n", "\n"},
       kGoodPull,
       200,
       ipcResponse{},
       kHeader + kPulling + kGoodProgress + "\rPulled llama3.2:1b.\n" + refreshed + kEnter},
      {"several arguments form one name",
       {"llama3.2:1b", "x"},
       {"\n"},
       {"{\"error\":\"bad\"}\n"},
       200,
       ipcResponse{},
       "\nPulling llama3.2:1b x \xe2\x80\x94 this can take several minutes. Ctrl-C to stop.\n\n"
       "\n\nPull failed: bad\nCheck the name against https://ollama.com/library \xe2\x80\x94 a "
       "typo looks like this.\n" +
           kEnter},
      {"404",
       {"llama3.2:1b"},
       {},
       {},
       404,
       ipcResponse{},
       kPulling +
           "\n\nPull failed: ollama status 404\nCheck the name against https://ollama.com/library "
           "\xe2\x80\x94 a typo looks like this.\n" +
           kEnter},
      {"agent answers an error",
       {"llama3.2:1b"},
       {"\n"},
       kGoodPull,
       200,
       agentError,
       kPulling + kGoodProgress +
           "\rPulled llama3.2:1b.\n\nThe model is installed, but the agent could not be told to "
           "re-detect it: pipe says <no>\nUse the tray's Models > Refresh list, or restart the "
           "Hearthlink service.\n" +
           kEnter},
      {"an error without a message is success",
       {"llama3.2:1b"},
       {"\n"},
       kGoodPull,
       200,
       agentErrorEmpty,
       kPulling + kGoodProgress + "\rPulled llama3.2:1b.\n" + refreshed + kEnter},
      {"no agent",
       {"llama3.2:1b"},
       {"\n"},
       kGoodPull,
       200,
       Unexpected(Error("open \\\\.\\pipe\\x: The system cannot find the file specified.")),
       kPulling + kGoodProgress +
           "\rPulled llama3.2:1b.\n\nThe model is installed, but the agent could not be told to "
           "re-detect it: open \\\\.\\pipe\\x: The system cannot find the file specified.\nUse "
           "the tray's Models > Refresh list, or restart the Hearthlink service.\n" +
           kEnter},
  };
  for (const auto& c : cases) {
    HttpTestServer ollama(ollamaThatPulls(c.pull, c.pullStatus));
    auto s = runSession(ollama, c.args, c.input, c.agent);
    EXPECT_EQ(s.output, c.want) << c.name;
  }
}

TEST(PullConsole, UnreachableOllamaSaysWhereItLooked) {
  std::string gone;
  {
    HttpTestServer s([](HttpExchange&) {});
    gone = s.url("");
  }
  StringWriter out;
  ScriptedInput in({"\n"});
  ConsoleInput lines(in);
  ollamaClient client(std::shared_ptr<net::HttpClient>(net::newPlainHttpClient()), gone);
  bool dialled = false;
  // Only notes whether the agent was called, which must not happen when nothing could be pulled.
  PullConsole console{lines, out, client, [&](const Context&, std::string_view) {
                        dialled = true;
                        return Result<ipcResponse>(ipcResponse{});
                      }};
  pullSession(Context::background(), {"m"}, console);
  // The start and the end of the text are checked separately, because the transport's own wording
  // stands between them.
  const std::string text = out.get();
  // The address the client uses (OLLAMA_HOST's, or the default) is shown.
  EXPECT_EQ(text.rfind("\nCannot reach Ollama at " + gone + ": GET \"" + gone + "/api/tags\": ", 0),
            0u)
      << text;
  EXPECT_TRUE(text.ends_with(
      "\nStart Ollama (or install it from https://ollama.com/download) and try again.\n" + kEnter))
      << text;
  EXPECT_FALSE(dialled);
}

}  // namespace
}  // namespace tw
