#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/core/settings.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/io.hpp"
#include "net/http.hpp"
#include "release/manifest.hpp"

// The self-updater's checker and stager: it fetches the signed release
// manifest, and when that offers a newer build for this platform it
// downloads the build, proves it against the manifest's size and SHA-256
// and leaves it in the owner-only stage folder. It never installs anything;
// that is the explicit -apply-update step. Also the -version report.
namespace tw {

// The manifest is read through this limit; a longer one fails as cut-off
// JSON.
inline constexpr std::size_t kManifestLimit = 1024 * 1024;
// A build may run this far past its announced size before reading stops.
inline constexpr std::int64_t kArtifactSlack = 1024;
// One request: connecting, redirects, headers and the whole body.
inline constexpr Duration kUpdateRequestLimit = std::chrono::seconds(300);
inline constexpr int kUpdateMaxRedirects = 10;
// One whole check.
inline constexpr Duration kUpdateCheckLimit = std::chrono::seconds(600);
inline constexpr Duration kUpdateInterval = std::chrono::hours(6);

// What a check staged; both empty when it staged nothing.
struct StagedBuild {
  std::string Path;
  std::string Version;
};

// Built once by newUpdater, read-only afterwards, so one updater may be
// used from any thread.
struct Updater {
  std::string ManifestURL;        // empty: no updates
  std::vector<std::string> Pubs;  // release keys, 32 bytes each
  std::string Current;            // this program's version
  std::string StageDir;
  std::shared_ptr<net::HttpClient> HTTP;
  std::function<std::chrono::system_clock::time_point()> now;
  // The platform words of the build looked for, and of the staged name.
  std::string OS;
  std::string Arch;

  // A manifest address and at least one release key.
  bool Enabled() const;

  // Fetches and verifies the manifest and stages its build for OS/Arch if
  // the manifest's version is newer than Current. Not newer, or no build
  // for this platform: empty results, no error.
  Result<StagedBuild> CheckAndStage(const Context& ctx) const;

  // The manifest at ManifestURL, verified against Pubs and now().
  Result<release::Manifest> fetchVerified(const Context& ctx) const;

  // Downloads the artifact into a new "dl-" file in the stage folder,
  // proves its size and then its digest, and only then gives it the stage
  // name "agent-<version>-<OS>-<Arch>" (replacing one of that name). The
  // "dl-" file is gone on every way out. Returns the staged file's path.
  Result<std::string> downloadVerify(const Context& ctx, std::string_view version,
                                     const release::Artifact& artifact) const;
};

// The keys of a key list: comma-separated items of 64 hexadecimal digits,
// white space around each allowed, empty items skipped. Any other item is
// logged as "ignoring invalid release public key " with the item quoted,
// and skipped.
std::vector<std::string> parseReleaseKeys(std::string_view text);

// An updater for manifestURL with the release keys this program was built
// with (or those of releaseKeyList), this program's version and platform,
// the system clock, and an HTTP client with the limits above that takes its
// proxy from HTTP_PROXY, HTTPS_PROXY and NO_PROXY and trusts roots (the
// agent's trust: the system's and TW_CA_FILE's; null: the system's). The
// stage folder is left for the caller to set.
Updater newUpdater(std::string manifestURL, std::shared_ptr<const net::RootStore> roots);
Updater newUpdater(std::string manifestURL, std::string_view releaseKeyList,
                   std::shared_ptr<const net::RootStore> roots = nullptr);

// The agent's start-up step: the updater for the settings' update address,
// staging into their stage folder. When it is enabled this logs
// "auto-update: enabled (version {}, {} release key(s))" and returns it, to
// be run by runUpdater as a task of its own beside the connection;
// otherwise nothing is logged and nothing returned.
std::optional<Updater> updaterForStartup(const Settings& settings,
                                         std::shared_ptr<const net::RootStore> roots);
std::optional<Updater> updaterForStartup(const Settings& settings, std::string_view releaseKeyList,
                                         std::shared_ptr<const net::RootStore> roots);

// When checks run: one at once, then one every interval from the end of
// the first, each bounded by checkLimit.
struct UpdateSchedule {
  Duration interval = kUpdateInterval;
  Duration checkLimit = kUpdateCheckLimit;
};

// Runs the checks until ctx ends. A failed check is logged as
// "update check: " and the reason, and not retried before the next one; a
// staged build as "update staged: version {} at {} (apply out-of-band)".
void runUpdater(const Context& ctx, const Updater& updater, UpdateSchedule schedule = {});

// The -version report on out: the banner, whether updates are possible
// (release keys exist; the manifest address is not looked at) and a prefix
// of each key. Warnings about unusable keys go to the log.
void writeVersionReport(Writer& out, std::string_view releaseKeyList);

// The -version mode: the report on standard output, warnings on standard
// error in the logger's default form. Returns the exit status, 0.
int runVersion();

}  // namespace tw
