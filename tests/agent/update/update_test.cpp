/*
 * Runs the agent's updater against local HTTP servers and checks what it stages, what it refuses
 * and what it logs. A typical test builds a signed manifest naming a build's address, digest and
 * size, puts both under paths of a ReleaseServer, then calls CheckAndStage and compares the
 * result, the stage folder's contents and the requests the server saw. The fixture supplies a
 * temporary folder, a test key and a fixed clock, so that version, expiry and file checks don't
 * depend on the machine. Routes must be in place before a check starts. The later tests drive the
 * runUpdater loop on a thread, then key parsing, construction, startup and the version report.
 */
#include "agent/update/update.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "agent/core/paths.hpp"
#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "base/text.hpp"
#include "support/env_guard.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"
#include "support/release_signer.hpp"
#include "support/temp_dir.hpp"
#include "version.hpp"

namespace tw {
namespace {

using namespace std::chrono_literals;
using testing::EnvGuard;
using testing::HttpExchange;
using testing::HttpTestServer;
using testing::LogCapture;
using testing::ReleaseKey;
using testing::TempDir;
using testing::TestArtifact;

// Manifests signed with this expiry are valid at kNow, which is 100,000,000 seconds earlier. The
// pair must keep that order, or the tests that expect a staged build would fail as expired.
constexpr std::int64_t kExpiry = 1900000000;
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1800000000));

// Proxy variables of the machine the tests run on must not leak in.
const std::vector<std::string> kProxyVariables = {"HTTP_PROXY",  "http_proxy", "HTTPS_PROXY",
                                                  "https_proxy", "NO_PROXY",   "no_proxy",
                                                  "ALL_PROXY",   "all_proxy"};

// The changes are made through the caller's guard, so they belong to that guard and not to this
// function.
void clearProxies(EnvGuard& env) {
  for (const auto& name : kProxyVariables) env.set(name, std::nullopt);
}

// The lambda takes an unsigned char because std::tolower is undefined for negative values, which a
// plain char can hold.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string hexSha256(std::string_view data) { return hexEncode(sha256(data).value()); }

// A build of a size that takes several reads.
std::string fakeBuild(char seed, std::size_t size = 200 * 1024) {
  // The same seed and size give the same bytes, so a test can rebuild or compare a build without a
  // data file. The default size is 204800 bytes, the number behind the size messages in
  // CheckCases.
  std::string out(size, '\0');
  unsigned v = static_cast<unsigned char>(seed);
  for (auto& c : out) {
    v = v * 1103515245u + 12345u;
    // The byte comes from bits 16 to 23, since the low bits of such a generator repeat after a
    // short period. The unsigned arithmetic wraps by definition.
    c = static_cast<char>(v >> 16);
  }
  return out;
}

// Names are sorted because directory order is unspecified and callers compare whole lists. A
// folder that doesn't exist gives an empty list through the error code, so an empty result means
// either no folder or nothing in it.
std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(
           std::filesystem::path(std::u8string(dir.begin(), dir.end())), ec)) {
    // Going through u8string in both directions keeps names in UTF-8 whatever the platform's
    // native path encoding is.
    std::u8string n = entry.path().filename().u8string();
    names.emplace_back(n.begin(), n.end());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The request's path, also when it came to a proxy in absolute form.
std::string pathOf(const std::string& target) {
  auto scheme = target.find("://");
  if (scheme == std::string::npos) return target;
  auto slash = target.find('/', scheme + 3);
  return slash == std::string::npos ? "/" : target.substr(slash);
}

// A release server: the manifest, the build and whatever else a test puts
// under a path. Handlers are set before the first request.
class ReleaseServer {
 public:
  using Handler = std::function<void(HttpExchange&)>;
  // The handler captures this, so the object has to stay where it was built. A path without a
  // route is answered with 404, which the tests for a missing manifest or build rely on.
  ReleaseServer()
      : server_([this](HttpExchange& ex) {
          auto it = routes_.find(pathOf(ex.request().target));
          if (it == routes_.end()) {
            ex.respond(404, "not found");
            return;
          }
          it->second(ex);
        }) {}

  // A second call for the same path replaces the earlier handler.
  void route(const std::string& path, Handler h) { routes_[path] = std::move(h); }
  // The body is moved into the handler, so the caller's string need not outlive the call.
  void serve(const std::string& path, std::string body) {
    route(path, [body = std::move(body)](HttpExchange& ex) { ex.respond(200, body); });
  }
  // The target goes into the Location header as given, so a test can try a bare path as well as a
  // full address.
  void redirect(const std::string& path, const std::string& to, int status = 302) {
    route(path, [to, status](HttpExchange& ex) { ex.respond(status, "", {{"Location", to}}); });
  }
  std::string url(std::string_view path) const { return server_.url(path); }
  // Counts from the server's own record of requests, so answers with an error status count too,
  // and each hop of a redirect counts under its own path.
  std::size_t requestsFor(const std::string& path) const {
    auto all = server_.requests();
    return std::count_if(all.begin(), all.end(),
                         [&](const auto& r) { return pathOf(r.target) == path; });
  }
  const HttpTestServer& server() const { return server_; }

 private:
  // Declared before server_ so that the map exists before the server can call the handler, and is
  // destroyed only after the server is gone.
  std::map<std::string, Handler> routes_;
  HttpTestServer server_;
};

// Each test gets a fresh instance, with its own folder and release server. The stage folder is
// only named here and not created, so tests can see whether the updater makes it, or put something
// else in its place first.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running, so no test works with a folder that
    // could not be made.
    ASSERT_TRUE(tmp.ok());
    clearProxies(env);
  }

  // An updater for the release server's manifest with the test key, at
  // version 1.0.0, staging into the test's folder, at a fixed time.
  Updater updater(const std::string& manifestPath = "/manifest.json") {
    Updater u = newUpdater(release.url(manifestPath), key.pubHex());
    u.Current = "1.0.0";
    u.StageDir = stage;
    u.now = [] { return kNow; };
    return u;
  }

  // Digest and size come from the bytes passed in, not from what the path serves. A test can
  // therefore announce one build and deliver another.
  TestArtifact artifactFor(const Updater& u, const std::string& path, std::string_view bytes) {
    return {u.OS, u.Arch, release.url(path), hexSha256(bytes),
            static_cast<std::int64_t>(bytes.size())};
  }

  std::string stagedName(const Updater& u, std::string_view version) {
    return "agent-" + std::string(version) + "-" + u.OS + "-" + u.Arch;
  }

  // The updater reports an absolute path and the tests compare it as text, so the expected path is
  // made absolute too. Should that fail, the joined path is used as it is.
  std::string stagedPath(const Updater& u, std::string_view version) {
    std::string p = joinPath(stage, stagedName(u, version));
    return absPath(p).value_or(p);
  }

  void expectNoDownloadLeft() {
    for (const auto& name : filesIn(stage)) EXPECT_NE(name.rfind("dl-", 0), 0u) << name;
  }

  EnvGuard env;
  TempDir tmp;
  // Built from tmp, so it has to stay below it: members are initialised in the order of
  // declaration.
  std::string stage = tmp.join("staged");
  ReleaseKey key = testing::testReleaseKey();
  ReleaseServer release;
};

// The plain successful run: 1.0.1 is newer than the updater's 1.0.0, so the build is fetched,
// checked and stored. Comparing the whole folder listing also proves that no temporary download
// file stays behind.
TEST_F(UpdaterTest, StagesANewerBuildUnderItsVersionAndPlatform) {
  Updater u = updater();
  const std::string build = fakeBuild('a');
  release.serve(
      "/manifest.json",
      testing::signManifest(
          key, testing::manifestJson("1.0.1", {artifactFor(u, "/agent.bin", build)}, kExpiry)));
  release.serve("/agent.bin", build);

  auto staged = u.CheckAndStage(Context());
  ASSERT_TRUE(staged) << staged.error().message();
  EXPECT_EQ(staged->Version, "1.0.1");
  EXPECT_EQ(staged->Path, stagedPath(u, "1.0.1"));
  EXPECT_EQ(readFile(staged->Path).value_or("?"), build);
  EXPECT_EQ(filesIn(stage), std::vector<std::string>{stagedName(u, "1.0.1")});
}

// Each case serves a manifest (and a build) and says what the check must
// come to: a staged build, nothing, or an error with its exact text.
TEST_F(UpdaterTest, CheckCases) {
  const std::string build = fakeBuild('b');
  // The updater is held by value, so a case can read its platform here, but changing it would not
  // affect the one under test. The server is a reference, because the routes must reach the real
  // one.
  struct Setup {
    Updater u;
    ReleaseServer& srv;
    TestArtifact artifact;  // the build at /agent.bin, for this platform
  };
  // The error text is looked at only for kFailed. buildFetched is false where the check must end
  // before the download, which pins down the order of the steps: signature, expiry, version and
  // platform are settled before any build is requested.
  struct Case {
    const char* name;
    std::function<void(Setup&)> serve;
    enum Outcome { kStaged, kNothing, kFailed } outcome;
    std::string error;         // exact text, or empty to take any error
    bool buildFetched = true;  // whether /agent.bin was asked for
  };
  // Signs with the fixture's key and a valid expiry unless told otherwise, so a case names only
  // what it wants to be wrong.
  auto manifest = [](std::string_view version, std::vector<TestArtifact> artifacts,
                     const ReleaseKey& signer = testing::testReleaseKey(),
                     std::int64_t expiry = kExpiry) {
    return testing::signManifest(signer, testing::manifestJson(version, artifacts, expiry));
  };
  const std::string wrongSum = hexSha256("something else");
  const std::vector<Case> cases = {
      {"newer",
       [&](Setup& s) {
         s.srv.serve("/manifest.json", manifest("1.0.1", {s.artifact}));
         s.srv.serve("/agent.bin", build);
       },
       Case::kStaged},
      {"digest in upper case",
       [&](Setup& s) {
         // Only the spelling of the digest changes. The build must still be accepted, so the
         // comparison cannot depend on the case of the hex digits.
         TestArtifact a = s.artifact;
         std::transform(a.sha256.begin(), a.sha256.end(), a.sha256.begin(),
                        [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
         s.srv.serve("/manifest.json", manifest("1.0.1", {a}));
         s.srv.serve("/agent.bin", build);
       },
       Case::kStaged},
      {"manifest and build behind redirects",
       [&](Setup& s) {
         // The manifest takes two hops, first to a bare path and then to a full address, and the
         // build takes one. Statuses 301, 307 and 302 are all covered, and the build is still
         // counted under "/agent.bin", where its last request ends.
         TestArtifact a = s.artifact;
         a.url = s.srv.url("/latest/agent");
         s.srv.redirect("/manifest.json", "/r1", 301);
         s.srv.redirect("/r1", s.srv.url("/r2"), 307);
         s.srv.serve("/r2", manifest("1.0.1", {a}));
         s.srv.redirect("/latest/agent", "/agent.bin", 302);
         s.srv.serve("/agent.bin", build);
       },
       Case::kStaged},
      {"more after the manifest's JSON",
       [&](Setup& s) {
         // The added text is unfinished JSON, so parsing the whole body would fail. The case
         // passes only if reading stops after the first complete value.
         s.srv.serve("/manifest.json", manifest("1.0.1", {s.artifact}) + "\n{\"more\": [");
         s.srv.serve("/agent.bin", build);
       },
       Case::kStaged},
      {"build listed after other platforms",
       [&](Setup& s) {
         // Both decoys point to "/other.bin", which has no route, so choosing either would end in
         // a 404. The second differs from the right entry only in the case of its first letter, so
         // the platform must match exactly.
         TestArtifact other = s.artifact, upper = s.artifact;
         other.os = "plan9";
         other.url = s.srv.url("/other.bin");
         upper.os[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper.os[0])));
         upper.url = s.srv.url("/other.bin");
         s.srv.serve("/manifest.json", manifest("1.0.1", {other, upper, s.artifact}));
         s.srv.serve("/agent.bin", build);
       },
       Case::kStaged},
      {"same version",
       [&](Setup& s) { s.srv.serve("/manifest.json", manifest("1.0.0", {s.artifact})); },
       Case::kNothing, "", false},
      {"older version",
       [&](Setup& s) { s.srv.serve("/manifest.json", manifest("0.9.9", {s.artifact})); },
       Case::kNothing, "", false},
      {"invalid version",
       [&](Setup& s) { s.srv.serve("/manifest.json", manifest("1.1", {s.artifact})); },
       Case::kNothing, "", false},
      {"only other platforms",
       [&](Setup& s) {
         // A newer version without a build for this platform is not an error; the check ends
         // quietly with nothing staged.
         TestArtifact other = s.artifact;
         other.arch = "riscv64";
         s.srv.serve("/manifest.json", manifest("1.0.1", {other}));
       },
       Case::kNothing, "", false},
      {"manifest missing", [&](Setup&) {}, Case::kFailed, "manifest fetch: status 404", false},
      {"build missing",
       [&](Setup& s) { s.srv.serve("/manifest.json", manifest("1.0.1", {s.artifact})); },
       Case::kFailed, "artifact fetch: status 404"},
      {"signed by another key",
       [&](Setup& s) {
         // The build is served as well, so the absence of a request for it shows that the bad
         // signature stopped the check, not a missing file.
         s.srv.serve("/manifest.json", manifest("1.0.1", {s.artifact}, testing::otherReleaseKey()));
         s.srv.serve("/agent.bin", build);
       },
       Case::kFailed, "release: signature does not verify", false},
      {"expired",
       [&](Setup& s) {
         // Expires at 1799999999, one second before the updater's clock, so the case tests the
         // edge of the validity period.
         s.srv.serve("/manifest.json",
                     manifest("1.0.1", {s.artifact}, testing::testReleaseKey(), 1800000000 - 1));
         s.srv.serve("/agent.bin", build);
       },
       Case::kFailed, "release: manifest expired (possible freeze/replay)", false},
      {"manifest past the read limit",
       [&](Setup& s) {
         // A valid signed manifest, padded inside its JSON beyond 1 MiB.
         std::string text = manifest("1.0.1", {s.artifact});
         // Position 1 is just inside the opening brace, so the first JSON value itself runs past
         // kManifestLimit. Padding after the closing brace would not do: text there is ignored, as
         // an earlier case shows.
         text.insert(1, "\"pad\":\"" + std::string(kManifestLimit, 'x') + "\",");
         s.srv.serve("/manifest.json", text);
       },
       Case::kFailed, "", false},
      {"manifest not JSON",
       [&](Setup& s) { s.srv.serve("/manifest.json", "<html>maintenance</html>"); }, Case::kFailed,
       "", false},
      {"wrong digest",
       [&](Setup& s) {
         // The size stays right, so the digest is the only thing that can fail. The message must
         // give both the computed and the announced sum.
         TestArtifact a = s.artifact;
         a.sha256 = wrongSum;
         s.srv.serve("/manifest.json", manifest("1.0.1", {a}));
         s.srv.serve("/agent.bin", build);
       },
       Case::kFailed, "sha256 mismatch: got " + hexSha256(build) + ", manifest says " + wrongSum},
      {"build longer than announced",
       [&](Setup& s) {
         // The server sends 209800 bytes for an announced 204800, yet the message says 205824.
         // Reading stops 1024 bytes past the announced size, so an oversized answer is not
         // downloaded in full.
         s.srv.serve("/manifest.json", manifest("1.0.1", {s.artifact}));
         s.srv.serve("/agent.bin", build + std::string(5000, 'x'));
       },
       Case::kFailed,
       "size mismatch: got " + std::to_string(build.size() + 1024) + ", manifest says " +
           std::to_string(build.size())},
      {"build shorter than announced",
       [&](Setup& s) {
         // The server delivers 204790 bytes as a complete answer, so only the comparison with the
         // manifest's 204800 can reveal the missing ten.
         s.srv.serve("/manifest.json", manifest("1.0.1", {s.artifact}));
         s.srv.serve("/agent.bin", build.substr(0, build.size() - 10));
       },
       Case::kFailed,
       "size mismatch: got " + std::to_string(build.size() - 10) + ", manifest says " +
           std::to_string(build.size())},
      {"build cut off by the server",
       [&](Setup& s) {
         s.srv.serve("/manifest.json", manifest("1.0.1", {s.artifact}));
         s.srv.route("/agent.bin", [&](HttpExchange& ex) {
           // The head announces all 204800 bytes but only 102400 follow before the connection is
           // dropped. The pause gives the first half time to arrive. The error text is left open;
           // what matters is that nothing is staged.
           ex.sendHead(200, {}, build.size());
           ex.sendBody(build.substr(0, build.size() / 2));
           ex.sleep(100ms);
           ex.drop();
         });
       },
       Case::kFailed, ""},
      {"version that would lead the file elsewhere",
       [&](Setup& s) {
         // Used in a file name, the first ".." would cancel "agent-1.0.1-" and the second would
         // leave the stage folder, putting the file beside it. The error, and not a quiet result,
         // shows that the version got past the comparison with 1.0.0 and was refused as a name
         // before the download.
         s.srv.serve("/manifest.json", manifest("1.0.1-/../../x", {s.artifact}));
         s.srv.serve("/agent.bin", build);
       },
       Case::kFailed, "version \"1.0.1-/../../x\" cannot name a staged file", false},
  };
  // Each case has its own folder and server, so files and request counts cannot carry over. A
  // failed ASSERT leaves the whole test, so the cases after it don't run; the trace names the one
  // that failed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ReleaseServer srv;
    Updater u = newUpdater(srv.url("/manifest.json"), key.pubHex());
    u.Current = "1.0.0";
    u.StageDir = dir.join("staged");
    u.now = [] { return kNow; };
    Setup setup{u, srv,
                TestArtifact{u.OS, u.Arch, srv.url("/agent.bin"), hexSha256(build),
                             static_cast<std::int64_t>(build.size())}};
    c.serve(setup);

    auto staged = u.CheckAndStage(Context());
    const std::string name = "agent-1.0.1-" + u.OS + "-" + u.Arch;
    switch (c.outcome) {
      case Case::kStaged:
        ASSERT_TRUE(staged) << staged.error().message();
        EXPECT_EQ(staged->Version, "1.0.1");
        EXPECT_EQ(readFile(staged->Path).value_or("?"), build);
        EXPECT_EQ(filesIn(u.StageDir), std::vector<std::string>{name});
        break;
      case Case::kNothing:
        // Nothing to do is a success with an empty path and version, so callers have to look at
        // the path and not only at the error. The same, an older and an unreadable version all end
        // here.
        ASSERT_TRUE(staged) << staged.error().message();
        EXPECT_EQ(staged->Path, "");
        EXPECT_EQ(staged->Version, "");
        EXPECT_EQ(filesIn(u.StageDir), std::vector<std::string>{});
        break;
      case Case::kFailed:
        ASSERT_FALSE(staged) << "staged " << staged->Path;
        if (!c.error.empty()) {
          EXPECT_EQ(staged.error().message(), c.error);
        }
        // Nothing but, at most, the folder itself: no build, no "dl-" file.
        EXPECT_EQ(filesIn(u.StageDir), std::vector<std::string>{});
        break;
    }
    // Checked for every outcome, since the result alone doesn't tell whether a refused or skipped
    // build was downloaded first.
    EXPECT_EQ(srv.requestsFor("/agent.bin") > 0, c.buildFetched);
  }
}

TEST_F(UpdaterTest, TheSameVersionIsStagedAgainOverTheEarlierFile) {
  Updater u = updater();
  std::string build = fakeBuild('c');
  // Atomic because the handlers read it on the server's side while the test changes it between the
  // two checks.
  std::atomic<int> round{0};
  release.route("/manifest.json", [&](HttpExchange& ex) {
    std::string b = round == 0 ? build : build + "patched";
    ex.respond(
        200, testing::signManifest(
                 key, testing::manifestJson("1.0.1", {artifactFor(u, "/agent.bin", b)}, kExpiry)));
  });
  release.route("/agent.bin",
                [&](HttpExchange& ex) { ex.respond(200, round == 0 ? build : build + "patched"); });
  ASSERT_TRUE(u.CheckAndStage(Context()));
  // From here manifest and build both describe the patched bytes under the same version. Staging
  // leaves Current at 1.0.0, so 1.0.1 still counts as newer and is fetched again; one file in the
  // folder shows that it replaced the first.
  round = 1;
  auto again = u.CheckAndStage(Context());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(readFile(again->Path).value_or("?"), build + "patched");
  EXPECT_EQ(filesIn(stage), std::vector<std::string>{stagedName(u, "1.0.1")});
}

// A build staged earlier stays when a later download fails.
TEST_F(UpdaterTest, AFailedDownloadLeavesTheEarlierBuild) {
  Updater u = updater();
  const std::string build = fakeBuild('d');
  std::atomic<bool> broken{false};
  release.route("/manifest.json", [&](HttpExchange& ex) {
    TestArtifact a = artifactFor(u, "/agent.bin", build);
    // Only the announced digest changes, while the served bytes stay good. The second download
    // therefore runs to its end and fails at the comparison, which must happen before the earlier
    // file is touched.
    if (broken) a.sha256 = hexSha256("other");
    ex.respond(200, testing::signManifest(key, testing::manifestJson("1.0.1", {a}, kExpiry)));
  });
  release.serve("/agent.bin", build);
  ASSERT_TRUE(u.CheckAndStage(Context()));
  broken = true;
  auto failed = u.CheckAndStage(Context());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message().rfind("sha256 mismatch: ", 0), 0u);
  EXPECT_EQ(filesIn(stage), std::vector<std::string>{stagedName(u, "1.0.1")});
  EXPECT_EQ(readFile(stagedPath(u, "1.0.1")).value_or("?"), build);
}

TEST_F(UpdaterTest, AStageFolderThatCannotBeMadeIsTheFileSystemsError) {
  // A regular file takes the folder's name, so creating the folder has to fail. The error must
  // contain the path, and the file must keep its content.
  ASSERT_TRUE(testing::writeText(stage, "a file where the folder should be"));
  Updater u = updater();
  const std::string build = fakeBuild('e', 1000);
  release.serve(
      "/manifest.json",
      testing::signManifest(
          key, testing::manifestJson("1.0.1", {artifactFor(u, "/agent.bin", build)}, kExpiry)));
  release.serve("/agent.bin", build);
  auto staged = u.CheckAndStage(Context());
  ASSERT_FALSE(staged);
  EXPECT_NE(staged.error().message().find(stage), std::string::npos) << staged.error().message();
  EXPECT_EQ(readFile(stage).value_or("?"), "a file where the folder should be");
}

// The working folder (or a drive root) as the stage folder would have its
// access list, and through inheritance everything below it, replaced: it
// is refused before anything is written there.
TEST_F(UpdaterTest, TheWorkingFolderIsNotMadeTheStageFolder) {
  Updater u = updater();
  const std::string build = fakeBuild('h', 1000);
  release.serve(
      "/manifest.json",
      testing::signManifest(
          key, testing::manifestJson("1.0.1", {artifactFor(u, "/agent.bin", build)}, kExpiry)));
  release.serve("/agent.bin", build);
  // The folder must exist before it can become the working folder. makeDirs returns an error that
  // is true on failure, hence ASSERT_FALSE.
  ASSERT_FALSE(makeDirs(stage, 0700));
  testing::WorkingDirGuard cwd(stage);
  // With the guard in place, "." means the test's stage folder, so the listing at the end would
  // show anything written before the refusal.
  u.StageDir = ".";
  auto staged = u.CheckAndStage(Context());
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().message(),
            "securing stage dir: \".\" is a drive root or the working folder");
  EXPECT_EQ(filesIn(stage), std::vector<std::string>{});
}

// The proxy of HTTP_PROXY carries both requests (the origin's name does
// not even resolve); NO_PROXY sends a request past it.
TEST_F(UpdaterTest, RequestsGoThroughTheProxyOfTheEnvironment) {
  const std::string build = fakeBuild('f');
  const std::string origin = "http://release.invalid";
  // Absolute-form targets, "http://release.invalid[:80]/path".
  auto toOrigin = [&](const std::string& target) {
    // The slash or ":80/" after the name is part of the comparison, so a longer host name that
    // merely starts the same way doesn't match.
    return target.rfind(origin + "/", 0) == 0 || target.rfind(origin + ":80/", 0) == 0;
  };
  HttpTestServer proxy([&](HttpExchange& ex) {
    const std::string& target = ex.request().target;
    if (toOrigin(target) && pathOf(target) == "/manifest.json") {
      TestArtifact a{buildOS, buildArch, origin + "/agent.bin", hexSha256(build),
                     static_cast<std::int64_t>(build.size())};
      ex.respond(200, testing::signManifest(key, testing::manifestJson("1.0.1", {a}, kExpiry)));
    } else if (toOrigin(target) && pathOf(target) == "/agent.bin") {
      ex.respond(200, build);
    } else {
      // Anything but the two expected requests fails visibly, including one meant for the local
      // release server.
      ex.respond(502, "no way there");
    }
  });
  // Set before the updater is created, so it holds both when the client is built and when it sends
  // its requests.
  env.set("HTTP_PROXY", proxy.url(""));
  Updater u = newUpdater(origin + "/manifest.json", key.pubHex());
  u.Current = "1.0.0";
  u.StageDir = stage;
  u.now = [] { return kNow; };
  auto staged = u.CheckAndStage(Context());
  std::string targets;
  for (const auto& r : proxy.requests()) targets += " " + r.target;
  ASSERT_TRUE(staged) << staged.error().message() << "; the proxy saw" << targets;
  EXPECT_EQ(readFile(staged->Path).value_or("?"), build);
  // Exactly the manifest and the build. The second half compares against this count again to show
  // that nothing more came through the proxy.
  ASSERT_EQ(proxy.requests().size(), 2u);

  // Named in NO_PROXY, the release server on this machine is reached
  // directly; through the proxy it would be a 502.
  release.serve("/manifest.json",
                testing::signManifest(key, testing::manifestJson("1.0.0", {}, kExpiry)));
  env.set("NO_PROXY", "localhost");
  // Addressed by the name "localhost" so that it matches the NO_PROXY entry. Current and StageDir
  // keep the values newUpdater gives them; that does no harm, because the manifest lists no
  // artifacts and nothing can be staged.
  Updater direct =
      newUpdater("http://localhost:" + std::to_string(release.server().port()) + "/manifest.json",
                 key.pubHex());
  direct.now = [] { return kNow; };
  auto checked = direct.CheckAndStage(Context());
  EXPECT_TRUE(checked) << checked.error().message();
  EXPECT_EQ(proxy.requests().size(), 2u);
  EXPECT_EQ(release.requestsFor("/manifest.json"), 1u);
}

TEST_F(UpdaterTest, RunUpdaterChecksAtOnceThenOnItsIntervalUntilCancelled) {
  LogCapture log;
  Updater u = updater("/missing.json");
  auto [ctx, cancel] = withCancel(Context());
  auto start = Clock::now();
  // The thread gets its own copy of the context but refers to the updater and the log, so it is
  // joined before the test ends.
  std::jthread task([&, ctx = ctx] { runUpdater(ctx, u, {.interval = 400ms, .checkLimit = 5s}); });
  const std::string line = "update check: manifest fetch: status 404";
  ASSERT_TRUE(log.waitFor(line, 5s));
  auto first = Clock::now() - start;
  // Polls for at most 1000 times 10 ms, about ten seconds, so a loop that never repeats fails the
  // count below and doesn't hang the test.
  for (int i = 0; i < 1000 && log.count(line) < 3; ++i) std::this_thread::sleep_for(10ms);
  auto third = Clock::now() - start;
  cancel();
  task.join();
  EXPECT_LT(first, 2s) << "the first check did not run at once";
  // Two intervals after the first check, not before.
  EXPECT_GE(log.count(line), 3u);
  // With checks at 0, 400 and 800 ms, the third cannot come earlier than 800 ms. The start is
  // taken before the thread exists, so a slow start only lengthens the measured time.
  EXPECT_GE(third, 800ms);
  // One line per check, each check one request.
  EXPECT_EQ(log.lines().size(), release.server().requests().size());
}

TEST_F(UpdaterTest, RunUpdaterBoundsEachCheckAndLogsWhatItStaged) {
  LogCapture log;
  Updater u = updater();
  const std::string build = fakeBuild('g', 5000);
  std::atomic<int> calls{0};
  release.route("/manifest.json", [&](HttpExchange& ex) {
    // Only the first request is held, and for far longer than the 500 ms limit, so the check must
    // end through its own deadline. The next one then has to succeed, which shows that a timed-out
    // check doesn't end the loop.
    if (calls++ == 0) {
      ex.waitClientGone(10s);  // the first check hangs
      return;
    }
    ex.respond(200, testing::signManifest(
                        key, testing::manifestJson("1.0.1", {artifactFor(u, "/agent.bin", build)},
                                                   kExpiry)));
  });
  release.serve("/agent.bin", build);
  auto [ctx, cancel] = withCancel(Context());
  std::jthread task(
      [&, ctx = ctx] { runUpdater(ctx, u, {.interval = 300ms, .checkLimit = 500ms}); });
  const std::string staged =
      "update staged: version 1.0.1 at " + stagedPath(u, "1.0.1") + " (apply out-of-band)";
  ASSERT_TRUE(log.waitFor(staged, 10s)) << ::testing::PrintToString(log.lines());
  cancel();
  task.join();
  const auto lines = log.lines();
  // There may be more than two lines: Current stays at 1.0.0, so checks that run before the cancel
  // can stage the build again. Only the first two are fixed.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "update check: GET \"" + release.url("/manifest.json") +
                          "\": context deadline exceeded");
  EXPECT_EQ(lines[1], staged);
}

// Cancelled in the middle of a check, the updater logs that check as
// failed and returns without waiting for the interval.
TEST_F(UpdaterTest, RunUpdaterStopsWhenTheAgentStops) {
  LogCapture log;
  Updater u = updater();
  release.route("/manifest.json", [](HttpExchange& ex) { ex.waitClientGone(10s); });
  auto [ctx, cancel] = withCancel(Context());
  std::jthread task([&, ctx = ctx] { runUpdater(ctx, u); });
  // Waits until the request has reached the server, so that the cancel falls inside a check and
  // not before it.
  ASSERT_TRUE(release.server().waitRequests(1, 5s));
  auto start = Clock::now();
  cancel();
  task.join();
  // The handler would hold the request for ten seconds. Returning within two shows that the cancel
  // breaks off the open request.
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"update check: GET \"" + release.url("/manifest.json") +
                                     "\": context canceled"});
}

TEST(ReleaseKeys, ParseCases) {
  // A key is 32 bytes, or 64 hex digits. Cutting two digits gives 31 bytes, adding "00" gives 33,
  // and cutting one leaves an odd count. The "zz" and "0x" cases keep the length at 64, so they
  // must fail on their characters.
  const std::string a(64, 'a');
  const std::string b = "D75A980182B10AB7D54BFED3C964073A0EE172F3DAA62325AF021A68F707511A";
  // Blank entries vanish without a warning, repeated keys are kept, and the order of the list is
  // preserved. Warnings quote the entry after the surrounding space is trimmed.
  struct Case {
    std::string text;
    std::vector<std::string> keysHex;
    std::vector<std::string> warnings;
  };
  const auto warn = [](std::string_view item) {
    return "ignoring invalid release public key " + quote(item);
  };
  const std::vector<Case> cases = {
      {"", {}, {}},
      {" , ,\t,", {}, {}},
      {a, {a}, {}},
      {" " + a + " ,\n" + b + "\t", {a, lower(b)}, {}},
      {a + "," + a, {a, a}, {}},
      {a.substr(2) + "," + b, {lower(b)}, {warn(a.substr(2))}},
      {a + "00", {}, {warn(a + "00")}},
      {"zz" + a.substr(2) + " , " + a, {a}, {warn("zz" + a.substr(2))}},
      {a.substr(1), {}, {warn(a.substr(1))}},
      {"0x" + a.substr(2), {}, {warn("0x" + a.substr(2))}},
      {"\"" + a + "\"", {}, {warn("\"" + a + "\"")}},
  };
  for (const auto& c : cases) {
    LogCapture log;
    // The keys come back as raw bytes. Encoding them again gives lower-case hex, which is why the
    // expected form of the upper-case key goes through lower().
    std::vector<std::string> keys = parseReleaseKeys(c.text);
    std::vector<std::string> hex;
    for (const auto& k : keys) {
      EXPECT_EQ(k.size(), 32u);
      hex.push_back(hexEncode(k));
    }
    EXPECT_EQ(hex, c.keysHex) << quote(c.text);
    EXPECT_EQ(log.lines(), c.warnings) << quote(c.text);
  }
}

TEST(NewUpdater, TakesTheKeysTheVersionAndThePlatform) {
  const std::string keyHex = testing::testReleaseKey().pubHex();
  // The same key is given twice and counted twice, so the list is taken over without removing
  // duplicates. No request is sent to the address.
  Updater u = newUpdater("https://releases.example/manifest.json", keyHex + "," + keyHex);
  EXPECT_EQ(u.ManifestURL, "https://releases.example/manifest.json");
  EXPECT_EQ(u.Pubs.size(), 2u);
  EXPECT_EQ(u.Current, std::string(version));
  EXPECT_EQ(u.OS, std::string(buildOS));
  EXPECT_EQ(u.Arch, std::string(buildArch));
  ASSERT_TRUE(u.HTTP);
  auto drift = u.now() - std::chrono::system_clock::now();
  // The difference can have either sign, so its absolute value is compared. The five seconds leave
  // room for a slow machine.
  EXPECT_LT(drift < decltype(drift)::zero() ? -drift : drift, 5s);
}

TEST(NewUpdater, EnabledNeedsAnAddressAndAKey) {
  const std::string keyHex = testing::testReleaseKey().pubHex();
  EXPECT_TRUE(newUpdater("https://r.example/m.json", keyHex).Enabled());
  EXPECT_FALSE(newUpdater("", keyHex).Enabled());
  EXPECT_FALSE(newUpdater("https://r.example/m.json", "").Enabled());
  LogCapture log;
  // A key text that is present but yields no valid key counts as no key.
  EXPECT_FALSE(newUpdater("https://r.example/m.json", "not a key").Enabled());
}

// With the key or the address missing, the result is empty and nothing is logged, so a build
// without updates starts silently. Otherwise the one line gives the version and the number of
// keys, here two because the repeated key counts again.
TEST(UpdaterForStartup, LogsAndReturnsOnlyAnEnabledUpdater) {
  const std::string keyHex = testing::testReleaseKey().pubHex();
  {
    LogCapture log;
    EXPECT_FALSE(updaterForStartup(Settings{.UpdateURL = "https://r.example/m.json"}, "", nullptr));
    EXPECT_EQ(log.lines(), std::vector<std::string>{});
  }
  {
    LogCapture log;
    EXPECT_FALSE(updaterForStartup(Settings{.UpdateURL = ""}, keyHex, nullptr));
    EXPECT_EQ(log.lines(), std::vector<std::string>{});
  }
  {
    LogCapture log;
    auto u = updaterForStartup(
        Settings{.UpdateURL = "https://r.example/m.json", .UpdateStageDir = "/srv/stage"},
        keyHex + ", " + keyHex, nullptr);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->ManifestURL, "https://r.example/m.json");
    EXPECT_EQ(u->StageDir, "/srv/stage");
    EXPECT_EQ(log.lines(), std::vector<std::string>{"auto-update: enabled (version " +
                                                    std::string(version) + ", 2 release key(s))"});
  }
}

// Collects successive writes in one string, so the test sees the whole report however it is split
// up. The default Error it returns means success.
class Capture final : public Writer {
 public:
  Error write(std::string_view data) override {
    text.append(data);
    return {};
  }
  std::string text;
};

TEST(VersionReport, ListsTheKeysWithTheirPrefixes) {
  const std::string banner = "tarnwick-agent " + std::string(version) + "\n";
  {
    LogCapture log;
    Capture out;
    writeVersionReport(out, "");
    // Without keys the report says false and ends there, with no key lines.
    EXPECT_EQ(out.text, banner + "auto-update: false (0 release key(s))\n");
    EXPECT_EQ(log.lines(), std::vector<std::string>{});
  }
  {
    LogCapture log;
    Capture out;
    writeVersionReport(
        out, testing::testReleaseKey().pubHex() + ",bad," + testing::otherReleaseKey().pubHex());
    // The invalid entry is dropped before numbering, so the third item of the list appears as key
    // 1. Each line shows 16 hex digits, the first 8 bytes of the key, followed by an ellipsis
    // written as its three UTF-8 bytes.
    EXPECT_EQ(out.text, banner +
                            "auto-update: true (2 release key(s))\n"
                            "  release-key[0]: d75a980182b10ab7\xe2\x80\xa6\n"
                            "  release-key[1]: 3d4017c3e843895a\xe2\x80\xa6\n");
    EXPECT_EQ(log.lines(), std::vector<std::string>{"ignoring invalid release public key \"bad\""});
  }
}

}  // namespace
}  // namespace tw
