#include "agent/update/update.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>

#include "agent/core/identity.hpp"
#include "agent/core/logging.hpp"
#include "base/console.hpp"
#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/owner_only.hpp"
#include "base/text.hpp"
#include "version.hpp"

namespace tw {

namespace {

constexpr std::size_t kReadPiece = 64 * 1024;

// The version becomes part of the staged file's name, so it may hold only
// what a version is made of: no separator can lead the file elsewhere.
bool plainVersion(std::string_view v) {
  return !v.empty() && std::all_of(v.begin(), v.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
           c == '-' || c == '+';
  });
}

// Removes the download file on every way out that did not put it in place.
class DownloadFile {
 public:
  explicit DownloadFile(std::unique_ptr<NewFile> f) : file_(std::move(f)) {}
  ~DownloadFile() {
    if (!file_) return;
    (void)file_->close();
    (void)removeFile(file_->path());
  }
  DownloadFile(const DownloadFile&) = delete;
  DownloadFile& operator=(const DownloadFile&) = delete;

  NewFile& operator*() const { return *file_; }
  NewFile* operator->() const { return file_.get(); }
  // It has been renamed away: nothing is left to remove.
  void release() { file_.reset(); }

 private:
  std::unique_ptr<NewFile> file_;
};

// The limit of the artifact's body: its size and some slack, without
// overflowing for an absurd size.
std::int64_t readLimit(std::int64_t size) {
  if (size < 0) return 0;
  if (size > std::numeric_limits<std::int64_t>::max() - kArtifactSlack) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return size + kArtifactSlack;
}

}  // namespace

bool Updater::Enabled() const { return !ManifestURL.empty() && !Pubs.empty(); }

Result<StagedBuild> Updater::CheckAndStage(const Context& ctx) const {
  auto manifest = fetchVerified(ctx);
  if (!manifest) return Unexpected(manifest.error());
  if (!release::Newer(manifest->Version, Current)) return StagedBuild{};
  auto artifact = release::ArtifactFor(*manifest, OS, Arch);
  if (!artifact) return StagedBuild{};
  auto path = downloadVerify(ctx, manifest->Version, *artifact);
  if (!path) return Unexpected(path.error());
  return StagedBuild{std::move(*path), manifest->Version};
}

Result<release::Manifest> Updater::fetchVerified(const Context& ctx) const {
  auto resp = HTTP->send(ctx, {.method = "GET", .url = ManifestURL});
  if (!resp) return Unexpected(resp.error());
  if (int status = (*resp)->status(); status != 200) {
    return Unexpected(Error(fmt::format("manifest fetch: status {}", status)));
  }
  // The first JSON value within the limit counts; whatever follows it is
  // neither needed nor read once the value is complete.
  std::string body;
  std::array<char, kReadPiece> buf;
  while (body.size() < kManifestLimit) {
    std::size_t want = std::min(buf.size(), kManifestLimit - body.size());
    auto n = (*resp)->read(std::span<char>(buf.data(), want));
    if (!n) return Unexpected(n.error());
    if (*n == 0) break;
    body.append(buf.data(), *n);
    if (std::string_view(buf.data(), *n).find('}') != std::string_view::npos &&
        json::parseFirst(body)) {
      break;
    }
  }
  auto value = json::parseFirst(body);
  if (!value) return Unexpected(value.error());
  auto signedManifest = release::parseSignedManifest(value->text);
  if (!signedManifest) return Unexpected(signedManifest.error());
  return release::Verify(Pubs, signedManifest->Payload, signedManifest->Sig, now());
}

Result<std::string> Updater::downloadVerify(const Context& ctx, std::string_view version,
                                            const release::Artifact& artifact) const {
  if (!plainVersion(version)) {
    return Unexpected(Error(fmt::format("version {} cannot name a staged file", quote(version))));
  }
  auto resp = HTTP->send(ctx, {.method = "GET", .url = artifact.URL});
  if (!resp) return Unexpected(resp.error());
  if (int status = (*resp)->status(); status != 200) {
    return Unexpected(Error(fmt::format("artifact fetch: status {}", status)));
  }

  if (Error e = makeDirs(StageDir, 0700)) return Unexpected(e);
  // Administrators install what lies here: the folder is made the agent's
  // own on every download, also when it already existed. A drive root or
  // the working folder is refused rather than having its access list (and,
  // through inheritance, everything below it) replaced.
  if (isRootDir(StageDir) || isWorkingDir(StageDir)) {
    return Unexpected(wrap("securing stage dir",
                           Error(quote(StageDir) + " is a drive root or the working folder")));
  }
  if (Error e = applyOwnerOnlyDACL(StageDir, Inheritance::subContainersAndObjects)) {
    return Unexpected(wrap("securing stage dir", e));
  }

  auto created = createTemp(StageDir, "dl-", 0600);
  if (!created) return Unexpected(created.error());
  DownloadFile file(std::move(*created));

  Sha256 digest;
  if (Error e = digest.error()) return Unexpected(e);
  std::int64_t left = readLimit(artifact.Size);
  std::int64_t copied = 0;
  std::array<char, kReadPiece> buf;
  while (left > 0) {
    std::size_t want = static_cast<std::size_t>(
        std::min<std::int64_t>(left, static_cast<std::int64_t>(buf.size())));
    auto n = (*resp)->read(std::span<char>(buf.data(), want));
    if (!n) return Unexpected(n.error());
    if (*n == 0) break;
    std::string_view piece(buf.data(), *n);
    if (Error e = file->write(piece)) return Unexpected(e);
    digest.update(piece);
    copied += static_cast<std::int64_t>(*n);
    left -= static_cast<std::int64_t>(*n);
  }
  resp->reset();

  if (copied != artifact.Size) {
    return Unexpected(
        Error(fmt::format("size mismatch: got {}, manifest says {}", copied, artifact.Size)));
  }
  auto sum = digest.digest();
  if (!sum) return Unexpected(sum.error());
  std::string got = hexEncode(*sum);
  if (!equalFoldAscii(got, artifact.SHA256)) {
    return Unexpected(
        Error(fmt::format("sha256 mismatch: got {}, manifest says {}", got, artifact.SHA256)));
  }
  // What is put in place must survive a crash whole: an administrator may
  // install it without looking again.
  if (Error e = file->sync()) return Unexpected(e);
  (void)file->close();
  if (Error e = setMode(file->path(), 0755)) return Unexpected(e);
  std::string staged = joinPath(StageDir, fmt::format("agent-{}-{}-{}", version, OS, Arch));
  if (Error e = renameReplace(file->path(), staged)) return Unexpected(e);
  file.release();
  // The path goes to the log for an administrator working elsewhere.
  if (auto absolute = absPath(staged)) return *absolute;
  return staged;
}

std::vector<std::string> parseReleaseKeys(std::string_view text) {
  std::vector<std::string> keys;
  while (true) {
    std::size_t comma = text.find(',');
    std::string_view item = trimSpace(text.substr(0, comma));
    if (!item.empty()) {
      auto key = hexDecode(item);
      if (key && key->size() == kEd25519PublicKeySize) {
        keys.push_back(std::move(*key));
      } else {
        logf("ignoring invalid release public key {}", quote(item));
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return keys;
}

Updater newUpdater(std::string manifestURL, std::shared_ptr<const net::RootStore> roots) {
  return newUpdater(std::move(manifestURL), releaseKeys, std::move(roots));
}

Updater newUpdater(std::string manifestURL, std::string_view releaseKeyList,
                   std::shared_ptr<const net::RootStore> roots) {
  Updater u;
  u.ManifestURL = std::move(manifestURL);
  u.Pubs = parseReleaseKeys(releaseKeyList);
  u.Current = version;
  u.HTTP = net::newHttpClient({.timeout = kUpdateRequestLimit,
                               .roots = std::move(roots),
                               .proxyFromEnvironment = true,
                               .maxRedirects = kUpdateMaxRedirects});
  u.now = [] { return std::chrono::system_clock::now(); };
  u.OS = buildOS;
  u.Arch = buildArch;
  return u;
}

std::optional<Updater> updaterForStartup(const Settings& settings,
                                         std::shared_ptr<const net::RootStore> roots) {
  return updaterForStartup(settings, releaseKeys, std::move(roots));
}

std::optional<Updater> updaterForStartup(const Settings& settings, std::string_view releaseKeyList,
                                         std::shared_ptr<const net::RootStore> roots) {
  Updater u = newUpdater(settings.UpdateURL, releaseKeyList, std::move(roots));
  u.StageDir = settings.UpdateStageDir;
  if (!u.Enabled()) return std::nullopt;
  logf("auto-update: enabled (version {}, {} release key(s))", version, u.Pubs.size());
  return u;
}

void runUpdater(const Context& ctx, const Updater& updater, UpdateSchedule schedule) {
  auto check = [&] {
    auto [checkCtx, release] = withTimeout(ctx, schedule.checkLimit);
    auto staged = updater.CheckAndStage(checkCtx);
    release();
    if (!staged) {
      logf("update check: {}", staged.error().message());
    } else if (!staged->Path.empty()) {
      logf("update staged: version {} at {} (apply out-of-band)", staged->Version, staged->Path);
    }
  };
  check();
  // A fixed grid from the end of the first check; ticks missed while the
  // machine slept are skipped, not made up in a burst.
  Clock::time_point next = Clock::now() + schedule.interval;
  while (ctx.sleepUntil(next)) {
    check();
    do {
      next += schedule.interval;
    } while (next <= Clock::now());
  }
}

void writeVersionReport(Writer& out, std::string_view releaseKeyList) {
  // Output errors are the reader's business (a closed pipe); the report
  // goes on regardless, as the exit status does not depend on it.
  (void)out.write(fmt::format("{} {}\n", identity::kProgramName, version));
  std::vector<std::string> keys = parseReleaseKeys(releaseKeyList);
  (void)out.write(fmt::format("auto-update: {} ({} release key(s))\n", !keys.empty(), keys.size()));
  for (std::size_t i = 0; i < keys.size(); ++i) {
    (void)out.write(
        fmt::format("  release-key[{}]: {}\xe2\x80\xa6\n", i, hexEncode(keys[i].substr(0, 8))));
  }
}

int runVersion() {
  setDefaultLogOutput(stderrWriter());
  writeVersionReport(*stdoutWriter(), releaseKeys);
  return 0;
}

}  // namespace tw
