/*
 * Checks how an update is applied: finding the executable in the service's command line, stopping
 * the service, swapping the files, starting it and waiting until it runs. The steps are tested one
 * by one first, then as the sequence applyUpdate makes of them. Services are fakes that answer
 * from scripts and record their calls, and time moves only through FakeClock, so a wait of 30
 * seconds costs nothing and its length can be checked exactly. File swaps use real files in a
 * temporary folder, and the rename is replaced only where a failure has to be forced.
 */
#include "agent/update/apply.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>

#include "base/fs.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tw {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::TempDir;
using testing::writeText;

// The bytes are passed on as UTF-8. A path built from a plain std::string would be read in the
// active code page on Windows and could name another file when it holds non-ASCII letters.
std::filesystem::path fsPath(const std::string& p) {
  return std::filesystem::path(std::u8string(p.begin(), p.end()));
}

bool exists(const std::string& p) { return std::filesystem::exists(fsPath(p)); }

// The file's content, or nullopt when there is no file.
std::optional<std::string> contentOf(const std::string& p) {
  auto data = readFile(p);
  // Whatever keeps the file from being read gives nullopt, so a comparison with expected content
  // fails instead of stopping the test.
  if (!data) return std::nullopt;
  return *data;
}

// The search goes on after the inserted text, so a replacement that contains the placeholder is
// not expanded again. The text to look for must not be empty: an empty one is found at each
// position and the loop would not end.
void replaceAll(std::string& s, std::string_view what, std::string_view with) {
  for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size())) {
    s.replace(at, what.size(), with);
  }
}

// Time that passes only when the code under test sleeps.
struct FakeClock {
  std::chrono::steady_clock::time_point t{};
  std::vector<Duration> sleeps;
  // Both functions capture this, so the FakeClock must stay alive and in place for as long as the
  // returned clock is used.
  ApplyClock clock() {
    return {[this] { return t; },
            [this](Duration d) {
              sleeps.push_back(d);
              t += d;
            }};
  }
  // t starts at the epoch, so its distance from there is the sum of the sleeps.
  Duration elapsed() const { return t.time_since_epoch(); }
};

// A service whose queries answer from a script (the last answer repeats)
// and which records what was asked of it.
class FakeService final : public ControlledService {
 public:
  Result<std::string> config = std::string("C:\\agent.exe");
  // Must hold at least one answer, since queryState reads the front without checking.
  std::deque<Result<std::uint32_t>> states{kServiceRunning};
  Result<std::uint32_t> stopAnswer = kServiceStopPending;
  // Whether a stop, once sent, is reported done at the next query; if not,
  // the queries keep answering the stop's state.
  bool stops = true;
  // Empty means that start succeeds.
  Error startError;
  // After a successful start, the queries answer from this script.
  std::deque<Result<std::uint32_t>> statesAfterStart{kServiceRunning};
  // Kept in call order, so tests can compare the whole conversation and not just counts.
  std::vector<std::string> calls;

  Result<std::string> binaryPathName() override {
    calls.push_back("config");
    return config;
  }
  Result<std::uint32_t> queryState() override {
    calls.push_back("query");
    auto r = states.front();
    // The last answer is left in place, which is how a service stuck in one state is scripted.
    // With {2, 1} the queries give 2, 1, 1 and so on.
    if (states.size() > 1) states.pop_front();
    return r;
  }
  Result<std::uint32_t> sendStop() override {
    calls.push_back("stop");
    // An accepted stop throws away the rest of the script: later queries answer stopped, or the
    // stop's own state when stops is false. A refused stop leaves the script as it was.
    if (stopAnswer) states = {stops ? kServiceStopped : *stopAnswer};
    return stopAnswer;
  }
  Error start() override {
    calls.push_back("start");
    // Without this the queries after a start would go on answering stopped, the state the stop
    // left behind. A refused start changes nothing.
    if (!startError) states = statesAfterStart;
    return startError;
  }

  std::size_t count(const std::string& call) const {
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
  }
};

TEST(ResolveBinaryPath, KeepsThePathOfTheConfiguredCommandLine) {
  // The rule behind the table: blanks around the text are trimmed; if it then opens with a quote,
  // the path runs to the next quote and the rest is dropped; otherwise the whole text is the path.
  // So "C:\a"b c" in quotes ends after C:\a, at the second quote and not the last one.
  struct Case {
    std::string_view commandLine;
    std::string_view want;
  } cases[] = {
      {R"(C:\Program Files\Tarnwick\agent.exe)", R"(C:\Program Files\Tarnwick\agent.exe)"},
      // Arguments after an unquoted path are not split off.
      {R"(C:\Tarnwick\agent.exe -service)", R"(C:\Tarnwick\agent.exe -service)"},
      {R"("C:\Program Files\Tarnwick\agent.exe" -service "x y")",
       R"(C:\Program Files\Tarnwick\agent.exe)"},
      {" \t\"C:\\a b\\agent.exe\"\r\n", R"(C:\a b\agent.exe)"},
      {R"("C:\a"b c")", R"(C:\a)"},
      // An opening quote that is never closed: the whole trimmed text.
      {"  \"C:\\Program Files\\agent.exe -x  ", R"("C:\Program Files\agent.exe -x)"},
      {R"("")", ""},
      {R"("" -service)", ""},
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolveBinaryPath(c.commandLine), c.want) << c.commandLine;
  }
}

// In the pending case the first query says running, the stop answers pending, one sleep of 500ms
// follows and the second query finds it stopped: three calls, one sleep. A stop that already
// answers stopped needs neither sleep nor further query.
TEST(StopAndWait, StopsAndPollsUntilStopped) {
  struct Case {
    std::string name;
    std::deque<Result<std::uint32_t>> states;
    Result<std::uint32_t> stopAnswer;
    std::vector<std::string> wantCalls;
    std::size_t wantSleeps;
  } cases[] = {
      // A stopped service is sent nothing.
      {"already stopped", {kServiceStopped}, kServiceStopPending, {"query"}, 0},
      {"stopped in the answer", {kServiceRunning}, kServiceStopped, {"query", "stop"}, 0},
      {"stop pending, then stopped",
       {kServiceRunning},
       kServiceStopPending,
       {"query", "stop", "query"},
       1},
  };
  for (auto& c : cases) {
    FakeService svc;
    svc.states = c.states;
    svc.stopAnswer = c.stopAnswer;
    FakeClock clock;
    // An Error that converts to false means success.
    EXPECT_FALSE(stopAndWait(svc, 30s, clock.clock())) << c.name;
    EXPECT_EQ(svc.calls, c.wantCalls) << c.name;
    EXPECT_EQ(clock.sleeps.size(), c.wantSleeps) << c.name;
    for (auto d : clock.sleeps) EXPECT_EQ(d, 500ms) << c.name;
  }
}

TEST(StopAndWait, GivesUpAfterTheTimeoutNamingTheLastState) {
  // Stop pending for a while, then stuck in another state.
  struct Stuck final : ControlledService {
    int queries = 0;
    Result<std::string> binaryPathName() override { return std::string(); }
    Result<std::uint32_t> queryState() override {
      // The first query answers running, the second to ninth stop pending, and from the tenth on
      // state 7. The message must name that 7, so the state has to be the one read last and not
      // the one the stop returned.
      if (queries++ == 0) return kServiceRunning;
      return queries < 10 ? kServiceStopPending : 7u;
    }
    Result<std::uint32_t> sendStop() override { return kServiceStopPending; }
    Error start() override { return {}; }
  } stuck;
  FakeClock clock;
  Error e = stopAndWait(stuck, 30s, clock.clock());
  EXPECT_EQ(e.message(), "timed out waiting for stop (last state 7)");
  // Not before the timeout, and within one poll after it.
  EXPECT_GT(clock.elapsed(), 30s);
  EXPECT_LE(clock.elapsed(), 30s + 500ms);
}

TEST(StopAndWait, PassesQueryErrorsAndWrapsTheStopError) {
  const Error queryFailed("query broke");
  const Error refused("the service cannot accept control messages at this time");

  FakeService first;
  first.states = {Unexpected(queryFailed)};
  FakeClock clock;
  Error e = stopAndWait(first, 30s, clock.clock());
  // sameAs asks for the very same error with nothing put in front of it; the message alone would
  // not show whether it was rebuilt.
  EXPECT_TRUE(e.sameAs(queryFailed)) << e.message();
  EXPECT_EQ(first.count("stop"), 0u);

  FakeService stop;
  // The state query succeeds here, so the failure can come only from the stop. Its message gains a
  // prefix, and the original must still be found with is().
  stop.stopAnswer = Unexpected(refused);
  e = stopAndWait(stop, 30s, clock.clock());
  EXPECT_EQ(e.message(), "send stop: " + refused.message());
  EXPECT_TRUE(is(e, refused));

  // A query that fails while waiting ends the wait with its error.
  struct FailsLater final : ControlledService {
    const Error& err;
    int queries = 0;
    explicit FailsLater(const Error& e) : err(e) {}
    Result<std::string> binaryPathName() override { return std::string(); }
    Result<std::uint32_t> queryState() override {
      // The first two queries report stop pending and the third fails, which lands inside the
      // wait.
      if (++queries < 3) return kServiceStopPending;
      return Unexpected(err);
    }
    Result<std::uint32_t> sendStop() override { return kServiceStopPending; }
    Error start() override { return {}; }
  } later(queryFailed);
  e = stopAndWait(later, 30s, clock.clock());
  EXPECT_TRUE(e.sameAs(queryFailed)) << e.message();
}

// The 62 queries of a timeout are one at once and one after each of 61 sleeps of 500ms: query 61
// comes at exactly 30s, which still counts as in time, and query 62 at 30.5s ends the wait. A
// service that falls back to stopped is not given up early; it is polled for the full time as
// well.
TEST(WaitForRunning, PollsUntilRunningOrTheTimeout) {
  const Error queryFailed("query broke");
  struct Case {
    std::string name;
    std::deque<Result<std::uint32_t>> states;
    std::string wantError;  // empty: success
    std::size_t wantQueries;
  } cases[] = {
      {"running at once", {kServiceRunning}, "", 1},
      {"start pending, then running",
       {kServiceStartPending, kServiceStartPending, kServiceRunning},
       "",
       3},
      {"stays start pending",
       {kServiceStartPending},
       "timed out waiting for start (last state 2)",
       62},
      {"stops again",
       {kServiceStartPending, kServiceStopped},
       "timed out waiting for start (last state 1)",
       62},
      {"query fails", {kServiceStartPending, Unexpected(queryFailed)}, "query broke", 2},
  };
  for (auto& c : cases) {
    FakeService svc;
    svc.states = c.states;
    FakeClock clock;
    Error e = waitForRunning(svc, 30s, clock.clock());
    EXPECT_EQ(e.message(), c.wantError) << c.name;
    EXPECT_EQ(svc.count("query"), c.wantQueries) << c.name;
    // Picks out the two timeouts. The failing query also wants an error but ends after two
    // queries, long before the limit.
    if (!c.wantError.empty() && c.wantQueries > 2) {
      EXPECT_GT(clock.elapsed(), 30s) << c.name;
      EXPECT_LE(clock.elapsed(), 30s + 500ms) << c.name;
    }
  }
}

// An installed executable, its staged successor and what lies beside them.
class ReplaceFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp.ok());
    // makeDirs returns an Error, so false is the good outcome.
    ASSERT_FALSE(makeDirs(tmp.join("stage"), 0700));
    exe = tmp.join("agent.exe");
    staged = tmp.join("stage/agent-1.0.1-windows-amd64");
    ASSERT_TRUE(writeText(exe, oldBuild));
    ASSERT_TRUE(writeText(staged, newBuild));
  }

  // A folder with a file in it stands where a file should go: nothing can
  // remove it or rename a file onto it.
  void blockWithFolder(const std::string& path) {
    // A fatal assertion leaves only this function; the calling test goes on.
    ASSERT_FALSE(makeDirs(path, 0700));
    ASSERT_TRUE(writeText(joinPath(path, "keep"), "x"));
  }

  TempDir tmp;
  std::string exe, staged;
  // The two builds differ in length and filler, 3013 against 5013 bytes, so a cut-off copy or a
  // remainder of the other file shows up in a comparison of contents.
  const std::string oldBuild = std::string("MZ old build ") + std::string(3000, 'o');
  const std::string newBuild = std::string("MZ new build ") + std::string(5000, 'n');
};

TEST_F(ReplaceFileTest, InstallsTheStagedBuildAndKeepsTheOldAsBackup) {
  // The order the later tests build on: the staged file is copied to .new, the executable is
  // renamed to .bak, and .new is renamed to the executable's name.
  ASSERT_FALSE(replaceFile(staged, exe));
  EXPECT_EQ(contentOf(exe), newBuild);
  EXPECT_EQ(contentOf(exe + ".bak"), oldBuild);
  EXPECT_FALSE(exists(exe + ".new"));
  // The staged file is copied, never moved.
  EXPECT_EQ(contentOf(staged), newBuild);
}

TEST_F(ReplaceFileTest, ReplacesAnEarlierBackupAndALeftOverCopy) {
  ASSERT_TRUE(writeText(exe + ".bak", "the build before last"));
  // A copy that wrote over this file without truncating it would leave a tail of z after the new
  // build's 5013 bytes.
  ASSERT_TRUE(writeText(exe + ".new", std::string(20000, 'z')));  // longer than the new build
  ASSERT_FALSE(replaceFile(staged, exe));
  EXPECT_EQ(contentOf(exe), newBuild);
  EXPECT_EQ(contentOf(exe + ".bak"), oldBuild);
  EXPECT_FALSE(exists(exe + ".new"));
}

TEST_F(ReplaceFileTest, FailuresBeforeTheSwapChangeNothing) {
  ASSERT_TRUE(writeText(exe + ".bak", "the build before last"));

  // The staged file is missing: its error, unchanged.
  Error e = replaceFile(tmp.join("stage/agent-9.9.9-windows-amd64"), exe);
  ASSERT_TRUE(e);
  EXPECT_TRUE(isNotExist(e)) << e.message();
  EXPECT_EQ(contentOf(exe), oldBuild);
  // The earlier backup survives because the executable is renamed over it only once the copy is
  // complete.
  EXPECT_EQ(contentOf(exe + ".bak"), "the build before last");
  EXPECT_FALSE(exists(exe + ".new"));

  // The copy cannot be written.
  blockWithFolder(exe + ".new");
  e = replaceFile(staged, exe);
  ASSERT_TRUE(e);
  // The error has to name the copy's path, so that the log tells which file was in the way.
  EXPECT_NE(e.message().find(exe + ".new"), std::string::npos) << e.message();
  EXPECT_EQ(contentOf(exe), oldBuild);
  EXPECT_EQ(contentOf(exe + ".bak"), "the build before last");
}

TEST_F(ReplaceFileTest, BackupFailureLeavesTheExecutableAndTheCopy) {
  // The copy to .new comes first and succeeds, then the rename to .bak fails. The executable has
  // not been touched, and the finished copy stays behind.
  blockWithFolder(exe + ".bak");
  Error e = replaceFile(staged, exe);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.message().starts_with("backup current binary: ")) << e.message();
  EXPECT_EQ(contentOf(exe), oldBuild);
  EXPECT_EQ(contentOf(exe + ".new"), newBuild);

  // No executable at all: the same step fails, with the cause kept.
  const std::string missing = tmp.join("gone.exe");
  e = replaceFile(staged, missing);
  EXPECT_TRUE(e.message().starts_with("backup current binary: ")) << e.message();
  EXPECT_TRUE(isNotExist(e)) << e.message();
  EXPECT_FALSE(exists(missing));
  // The copy is made before anyone looks for the executable, so it exists even though there was
  // nothing to back up.
  EXPECT_EQ(contentOf(missing + ".new"), newBuild);
}

TEST_F(ReplaceFileTest, InstallFailurePutsTheOldExecutableBack) {
  const Error refused("rename refused");
  // The real rename, except into the executable's own name from the copy;
  // and in the second case also from the backup.
  for (bool restoreFails : {false, true}) {
    SCOPED_TRACE(restoreFails ? "the restore fails too" : "the restore works");
    // The second round needs the starting state again, as the first leaves the copy behind.
    // Removing a file that is not there is no error, so the first round passes here too.
    ASSERT_TRUE(writeText(exe, oldBuild));
    std::filesystem::remove(fsPath(exe + ".bak"));
    std::filesystem::remove(fsPath(exe + ".new"));
    std::vector<std::string> renames;
    auto rename = [&](std::string_view from, std::string_view to) -> Error {
      renames.push_back(std::string(from) + " -> " + std::string(to));
      // Refuses the step from .new to the executable in both rounds, and the step from .bak only
      // in the second. The first rename, to .bak, is real, so the executable's name is truly
      // vacant when the install fails.
      if (to == exe && (from.ends_with(".new") || restoreFails)) return refused;
      return renameReplace(from, to);
    };
    Error e = replaceFile(staged, exe, rename);
    // The install error is reported in both rounds; a failed restore does not take its place.
    EXPECT_EQ(e.message(), "install new binary: rename refused");
    EXPECT_TRUE(is(e, refused));
    EXPECT_EQ(renames, (std::vector<std::string>{exe + " -> " + exe + ".bak",
                                                 exe + ".new -> " + exe, exe + ".bak -> " + exe}));
    EXPECT_EQ(contentOf(exe + ".new"), newBuild);
    if (restoreFails) {
      // Nothing stands under the executable's name now, and the old build exists only as the
      // backup.
      EXPECT_FALSE(exists(exe));
      EXPECT_EQ(contentOf(exe + ".bak"), oldBuild);
    } else {
      EXPECT_EQ(contentOf(exe), oldBuild);
      // The restore is a rename and not a copy, so it uses the backup up.
      EXPECT_FALSE(exists(exe + ".bak"));
    }
  }
}

// The whole sequence against a fake manager and real files: the log, the
// exit status, what the service was asked and what became of the files.
class ApplyUpdateTest : public ReplaceFileTest {
 public:  // the cases' set-up functions reach in
  struct Outcome {
    // Neither 0 nor 1, so a status that was not filled in cannot pass for a result.
    int status = -1;
    std::vector<std::string> lines;
  };

  Outcome run(const std::string& stagedPath) {
    // Made anew for each run, so the lines of one case do not show up in the next.
    LogCapture log;
    Outcome out;
    out.status = applyUpdate(stagedPath, connect, clock.clock());
    out.lines = log.lines();
    return out;
  }

  // The expected lines with {exe} and {staged} filled in.
  std::vector<std::string> lines(std::vector<std::string> want) const {
    for (auto& l : want) {
      replaceAll(l, "{exe}", exe);
      replaceAll(l, "{staged}", staged);
    }
    return want;
  }

  void SetUp() override {
    // Has to come first: the base class sets exe, which the command line below is built from.
    ReplaceFileTest::SetUp();
    // Quoted and followed by an argument, so the sequence works only if the path is taken out of
    // the command line.
    svc.config = "\"" + exe + "\" -service";
  }

  FakeClock clock;
  FakeService svc;
  // Empty errors let both steps succeed; a case sets one to make that step fail.
  Error connectError, openError;
  std::string opened;
  // The lambda and the Manager it makes point back to the test, so cases can change errors and
  // service after set-up and the next run sees it.
  ConnectManagerFunc connect = [this]() -> Result<std::unique_ptr<ServiceManager>> {
    if (connectError) return Unexpected(connectError);
    struct Manager final : ServiceManager {
      ApplyUpdateTest* t;
      explicit Manager(ApplyUpdateTest* test) : t(test) {}
      Result<std::unique_ptr<ControlledService>> openService(std::string_view name) override {
        // Noted before the error is looked at, so the name is known even when opening fails.
        t->opened = name;
        if (t->openError) return Unexpected(t->openError);
        // The applier owns what it opens; the fake stays with the test.
        struct Ref final : ControlledService {
          FakeService& s;
          explicit Ref(FakeService& svc) : s(svc) {}
          Result<std::string> binaryPathName() override { return s.binaryPathName(); }
          Result<std::uint32_t> queryState() override { return s.queryState(); }
          Result<std::uint32_t> sendStop() override { return s.sendStop(); }
          Error start() override { return s.start(); }
        };
        // Each opened service is a thin forwarder. When the applier destroys it, the recorded
        // calls remain in svc for the checks.
        return std::make_unique<Ref>(t->svc);
      }
    };
    return std::make_unique<Manager>(this);
  };
};

TEST_F(ApplyUpdateTest, StopsSwapsStartsAndWaits) {
  svc.statesAfterStart = {kServiceStartPending, kServiceStartPending, kServiceRunning};
  Outcome out = run(staged);
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.lines, lines({"apply-update: stopping TarnwickAgent",
                              "apply-update: replacing {exe} with {staged}",
                              "apply-update: starting TarnwickAgent", "apply-update: done"}));
  EXPECT_EQ(opened, "TarnwickAgent");
  // The first query finds the service running, the one after the stop finds it stopped, and the
  // three after the start use up the script: pending, pending, running.
  EXPECT_EQ(svc.calls, (std::vector<std::string>{"config", "query", "stop", "query", "start",
                                                 "query", "query", "query"}));
  EXPECT_EQ(contentOf(exe), newBuild);
  EXPECT_EQ(contentOf(exe + ".bak"), oldBuild);
}

TEST_F(ApplyUpdateTest, AStoppedServiceIsSwappedAtOnce) {
  svc.states = {kServiceStopped};
  Outcome out = run(staged);
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(svc.count("stop"), 0u);
  // Calls 0 and 1 are "config" and "query"; the start follows directly with no stop between them.
  EXPECT_EQ(svc.calls.at(2), "start");
  EXPECT_EQ(contentOf(exe), newBuild);
}

TEST_F(ApplyUpdateTest, EachFailureEndsTheSequenceWhereItHappened) {
  // Each case breaks one step. The log must end with that step's line, and the flags tell how far
  // the sequence got: stop sent, start asked, executable replaced.
  struct Case {
    std::string name;
    std::function<void(ApplyUpdateTest&)> setup;
    // A last line ending in "*" is matched up to there: the file system's
    // own words follow.
    std::vector<std::string> wantLines;
    bool wantStopSent;
    bool wantStartAsked;
    bool wantReplaced;
    // The default lets most cases leave the field out; only the missing build names another path.
    std::string stagedPath = "{staged}";
  } cases[] = {
      {"no service control manager",
       [](ApplyUpdateTest& t) { t.connectError = Error("Access is denied."); },
       {"apply-update: connect to SCM: Access is denied."},
       false,
       false,
       false},
      {"service not installed",
       [](ApplyUpdateTest& t) {
         t.openError = Error("The specified service does not exist as an installed service.");
       },
       {"apply-update: open service \"TarnwickAgent\": The specified service does not exist as an "
        "installed service."},
       false,
       false,
       false},
      {"configuration unreadable",
       [](ApplyUpdateTest& t) { t.svc.config = Unexpected(Error("config broke")); },
       {"apply-update: read service config: config broke"},
       false,
       false,
       false},
      {"blank command line",
       [](ApplyUpdateTest& t) { t.svc.config = std::string("  "); },
       {"apply-update: service has no configured binary path"},
       false,
       false,
       false},
      {"empty quotes",
       [](ApplyUpdateTest& t) { t.svc.config = std::string("\"\" -service"); },
       {"apply-update: service has no configured binary path"},
       false,
       false,
       false},
      {"status query fails",
       [](ApplyUpdateTest& t) { t.svc.states = {Unexpected(Error("query broke"))}; },
       {"apply-update: stopping TarnwickAgent", "apply-update: stop: query broke"},
       false,
       false,
       false},
      {"stop refused",
       [](ApplyUpdateTest& t) { t.svc.stopAnswer = Unexpected(Error("refused")); },
       {"apply-update: stopping TarnwickAgent", "apply-update: stop: send stop: refused"},
       true,
       false,
       false},
      {"never stops",
       [](ApplyUpdateTest& t) { t.svc.stops = false; },
       {"apply-update: stopping TarnwickAgent",
        "apply-update: stop: timed out waiting for stop (last state 3)"},
       true,
       false,
       false},
      // Noticed only once the service was stopped; it stays stopped.
      {"staged build missing",
       [](ApplyUpdateTest&) {},
       {"apply-update: stopping TarnwickAgent",
        "apply-update: replacing {exe} with {staged}.missing",
        "apply-update: replace binary: open {staged}.missing: *"},
       true,
       false,
       false,
       "{staged}.missing"},
      {"start refused",
       [](ApplyUpdateTest& t) { t.svc.startError = Error("The service is disabled."); },
       {"apply-update: stopping TarnwickAgent", "apply-update: replacing {exe} with {staged}",
        "apply-update: starting TarnwickAgent", "apply-update: start: The service is disabled."},
       true,
       true,
       true},
      {"does not come up",
       [](ApplyUpdateTest& t) { t.svc.statesAfterStart = {kServiceStartPending}; },
       {"apply-update: stopping TarnwickAgent", "apply-update: replacing {exe} with {staged}",
        "apply-update: starting TarnwickAgent",
        "apply-update: service did not come up after the update \xe2\x80\x94 timed out waiting for "
        "start (last state 2). The binary was already replaced; if this doesn't recover, restore "
        "the previous version from {exe}.bak and start the service manually."},
       true,
       true,
       true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh world for each case.
    svc = FakeService();
    svc.config = "\"" + exe + "\" -service";
    connectError = openError = Error();
    // Some earlier cases leave the new build installed and a backup beside it, which would spoil
    // the content checks of the next.
    ASSERT_TRUE(writeText(exe, oldBuild));
    std::filesystem::remove(fsPath(exe + ".bak"));
    std::filesystem::remove(fsPath(exe + ".new"));
    // Must follow the reset above, which would undo what the case sets.
    c.setup(*this);

    Outcome out = run(lines({c.stagedPath})[0]);
    EXPECT_EQ(out.status, 1);
    std::vector<std::string> want = lines(c.wantLines);
    // For a last line ending in "*", the star is cut off and the rest compared as a prefix. The
    // real line then takes its place, so the full comparison below still checks the lines before
    // it. If the number of lines differs, the star stays and that comparison fails, showing both
    // lists.
    if (want.back().ends_with("*") && out.lines.size() == want.size()) {
      want.back().pop_back();
      EXPECT_TRUE(out.lines.back().starts_with(want.back())) << out.lines.back();
      want.back() = out.lines.back();
    }
    EXPECT_EQ(out.lines, want);
    EXPECT_EQ(svc.count("stop"), c.wantStopSent ? 1u : 0u);
    EXPECT_EQ(svc.count("start"), c.wantStartAsked ? 1u : 0u);
    // There is no rollback after the swap: when the start is refused or the service does not come
    // up, the new build stays and the old one is found in .bak.
    EXPECT_EQ(contentOf(exe), c.wantReplaced ? newBuild : oldBuild);
    // A backup may exist only if the swap took place, so the failures before it must leave none.
    EXPECT_EQ(contentOf(exe + ".bak"),
              c.wantReplaced ? std::optional<std::string>(oldBuild) : std::nullopt);
  }
}

}  // namespace
}  // namespace tw
