#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

// The signed release manifest: whether one may be trusted, whether it
// offers something newer, and which of its builds fits a platform. No
// input or output of its own: the updater fetches the bytes and passes the
// time.
namespace tw::release {

// One downloadable build.
struct Artifact {
  std::string OS;         // "os": "windows", "linux"
  std::string Arch;       // "arch": "amd64"
  std::string URL;        // "url"
  std::string SHA256;     // "sha256": hexadecimal, compared without regard to letter case
  std::int64_t Size = 0;  // "size": exact size of the build in bytes
};

// The manifest itself, the signed payload.
struct Manifest {
  std::string Version;              // "version"
  std::string Channel;              // "channel": carried, never compared
  std::vector<Artifact> Artifacts;  // "artifacts"
  std::int64_t SignedAt = 0;        // "signed_at": Unix seconds; carried, never compared
  std::int64_t ExpiresAt = 0;       // "expires_at": last valid Unix second; must be positive
};

// The manifest as served: the payload bytes and their Ed25519 signature,
// each in standard base64.
struct SignedManifest {
  std::string Payload;  // "payload"
  std::string Sig;      // "sig"
};

// The fixed errors of Verify, recognisable with `is`.
extern const Error errSignatureDoesNotVerify;  // "release: signature does not verify"
extern const Error errNoExpiryBound;           // "release: manifest has no expiry bound"
extern const Error errManifestExpired;  // "release: manifest expired (possible freeze/replay)"

// Decodes a SignedManifest from one JSON object (the whole text). Members
// other than "payload" and "sig" are ignored; absent or null ones read as
// empty.
Result<SignedManifest> parseSignedManifest(std::string_view json);

// Decodes a Manifest from one JSON object (the whole text), with the same
// rules as parseSignedManifest.
Result<Manifest> parseManifest(std::string_view json);

// Verifies the signature over the decoded payload bytes with the keys in
// order (keys that are not 32 bytes long are skipped), then parses the
// payload and judges its expiry against now, in that order: nothing is
// parsed unless a key verified it. Errors: the base64 decoder's, then
// errSignatureDoesNotVerify, the JSON decoder's, errNoExpiryBound,
// errManifestExpired.
Result<Manifest> Verify(const std::vector<std::string>& pubs, std::string_view payload,
                        std::string_view sig, std::chrono::system_clock::time_point now);

// A version major.minor.patch; Valid is false for text that is not one.
struct Semver {
  std::int64_t Major = 0;
  std::int64_t Minor = 0;
  std::int64_t Patch = 0;
  bool Valid = false;
};

// Reads "1.2.3", "v1.2.3", " 1.2.3-rc.1+build " (white space around, one
// lower-case "v" in front, a pre-release or build suffix after the patch
// number). Each number is decimal with an optional sign and must not be
// negative.
Semver parseSemver(std::string_view text);

// True only when both versions are valid and candidate is higher than
// current. Suffixes play no part: 1.2.3-rc.1 is neither newer nor older
// than 1.2.3.
bool Newer(std::string_view candidate, std::string_view current);

// The first artifact whose OS and Arch equal os and arch exactly.
std::optional<Artifact> ArtifactFor(const Manifest& m, std::string_view os, std::string_view arch);

}  // namespace tw::release
