/*
 * Reads release manifests, judges their expiry, compares version numbers and picks a build for a
 * platform. A manifest arrives in two layers: parseSignedManifest yields two base64 texts, and
 * Verify decodes them and hands the payload's bytes to parseManifest. Newer and ArtifactFor then
 * work on plain values and check neither signature nor expiry, so a caller runs Verify first. The
 * functions share no changing state; the current time is passed in.
 */
#include "release/manifest.hpp"

#include <charconv>

#include "base/base64.hpp"
#include "base/crypto.hpp"
#include "base/json_record.hpp"
#include "base/text.hpp"

namespace tw::release {

const Error errSignatureDoesNotVerify("release: signature does not verify");
const Error errNoExpiryBound("release: manifest has no expiry bound");
const Error errManifestExpired("release: manifest expired (possible freeze/replay)");

namespace {

// Standard base64 as the manifest's producers write it: line breaks inside
// the text are allowed and skipped.
Result<std::string> decodeBase64(std::string_view text) {
  // Text without line breaks is decoded without a copy. Otherwise CR and LF alone are dropped,
  // wherever they stand: "QUJD\r\nREVG" becomes "QUJDREVG", which decodes to "ABCDEF". Other
  // characters are left for base64Decode to judge.
  if (text.find_first_of("\r\n") == std::string_view::npos) return base64Decode(text);
  std::string joined;
  joined.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') joined.push_back(c);
  }
  return base64Decode(joined);
}

constexpr auto kArtifact = json::record<Artifact>("artifact")
                               .field("os", &Artifact::OS)
                               .field("arch", &Artifact::Arch)
                               .field("url", &Artifact::URL)
                               .field("sha256", &Artifact::SHA256)
                               .field("size", &Artifact::Size);

constexpr auto kManifest =
    json::record<Manifest>("manifest")
        .field("version", &Manifest::Version)
        .field("channel", &Manifest::Channel)
        .field("artifacts", &Manifest::Artifacts, json::objectList(kArtifact))
        .field("signed_at", &Manifest::SignedAt)
        .field("expires_at", &Manifest::ExpiresAt);

constexpr auto kSignedManifest = json::record<SignedManifest>("signed manifest")
                                     .field("payload", &SignedManifest::Payload)
                                     .field("sig", &SignedManifest::Sig);

// A decimal integer with an optional sign, within the signed 64-bit range.
std::optional<std::int64_t> parseInt64(std::string_view s) {
  // std::from_chars takes a leading minus but no plus, so the plus is removed by hand. That would
  // let "+-5" through as -5, hence the test of plus together with digitsAt below.
  bool plus = !s.empty() && s.front() == '+';
  if (plus) s.remove_prefix(1);
  std::size_t digitsAt = !s.empty() && s.front() == '-' ? 1 : 0;
  if (s.size() <= digitsAt || s[digitsAt] < '0' || s[digitsAt] > '9' || (plus && digitsAt)) {
    return std::nullopt;
  }
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // The whole text must be used up: "12x" stops at the x and is refused, and 9223372036854775808,
  // one above the range, sets ec.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

}  // namespace

Result<SignedManifest> parseSignedManifest(std::string_view text) {
  return json::decodeRecord(text, kSignedManifest);
}

Result<Manifest> parseManifest(std::string_view text) {
  return json::decodeRecord(text, kManifest);
}

Result<Manifest> Verify(const std::vector<std::string>& pubs, std::string_view payload,
                        std::string_view sig, std::chrono::system_clock::time_point now) {
  // Both texts are decoded before the keys are looked at, so bad base64 in either one returns the
  // decoder's error.
  auto body = decodeBase64(payload);
  if (!body) return Unexpected(body.error());
  auto signature = decodeBase64(sig);
  if (!signature) return Unexpected(signature.error());

  bool verified = false;
  for (const std::string& pub : pubs) {
    if (pub.size() != kEd25519PublicKeySize) continue;
    if (!ed25519Verify(pub, *body, *signature)) {
      verified = true;
      break;
    }
  }
  if (!verified) return Unexpected(errSignatureDoesNotVerify);

  auto manifest = parseManifest(*body);
  if (!manifest) return Unexpected(manifest.error());
  // An absent expires_at reads as 0 and stops here, so it is reported as a missing bound and not
  // as an expired manifest.
  if (manifest->ExpiresAt <= 0) return Unexpected(errNoExpiryBound);
  // Rounding down to whole seconds keeps the manifest valid throughout its last second: with
  // ExpiresAt 1000, a time of 1000.9 gives 1000 and passes, while 1001 is expired.
  auto seconds = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  if (manifest->ExpiresAt < seconds) return Unexpected(errManifestExpired);
  return manifest;
}

Semver parseSemver(std::string_view text) {
  std::string_view s = trimSpace(text);
  if (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  std::size_t dot1 = s.find('.');
  if (dot1 == std::string_view::npos) return {};
  std::size_t dot2 = s.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos) return {};
  std::string_view patch = s.substr(dot2 + 1);
  patch = patch.substr(0, patch.find_first_of("-+"));
  auto major = parseInt64(s.substr(0, dot1));
  auto minor = parseInt64(s.substr(dot1 + 1, dot2 - dot1 - 1));
  auto patchNumber = parseInt64(patch);
  if (!major || !minor || !patchNumber || *major < 0 || *minor < 0 || *patchNumber < 0) return {};
  return {*major, *minor, *patchNumber, true};
}

bool Newer(std::string_view candidate, std::string_view current) {
  Semver a = parseSemver(candidate), b = parseSemver(current);
  // An unreadable version on either side gives false, so a caller whose own version does not parse
  // is never offered an update by this test.
  if (!a.Valid || !b.Valid) return false;
  // The first differing number decides, compared as a number: 1.10.0 is newer than 1.9.9. Equal
  // versions give false.
  if (a.Major != b.Major) return a.Major > b.Major;
  if (a.Minor != b.Minor) return a.Minor > b.Minor;
  return a.Patch > b.Patch;
}

std::optional<Artifact> ArtifactFor(const Manifest& m, std::string_view os, std::string_view arch) {
  for (const Artifact& a : m.Artifacts) {
    // Returns a copy, which stays valid after the manifest is gone.
    if (a.OS == os && a.Arch == arch) return a;
  }
  return std::nullopt;
}

}  // namespace tw::release
