#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Signs release manifests for tests, as a release manager's tool does: the
// Ed25519 signature over the manifest's JSON bytes, and the same bytes in
// base64 as the payload.
namespace tw::testing {

struct ReleaseKey {
  std::string seed;  // the 32-byte private key of RFC 8032
  std::string pub;   // the matching 32-byte public key
  std::string pubHex() const;
};

// The key pairs of RFC 8032's tests 1 and 2: fixed, so that failures repeat.
ReleaseKey testReleaseKey();
ReleaseKey otherReleaseKey();

// The 64-byte signature of message.
std::string ed25519Sign(const ReleaseKey& key, std::string_view message);

// {"payload": base64(manifestJson), "sig": base64(signature of manifestJson)}
std::string signManifest(const ReleaseKey& key, std::string_view manifestJson);

struct TestArtifact {
  std::string os;
  std::string arch;
  std::string url;
  std::string sha256;
  std::int64_t size = 0;
};

// A manifest's JSON text with the given members (channel "stable",
// signed_at 1700000000).
std::string manifestJson(std::string_view version, const std::vector<TestArtifact>& artifacts,
                         std::int64_t expiresAt);

}  // namespace tw::testing
