// The signed manifest as a release server sends it, and the payload it
// carries (which the updater parses only once a key verified it): refused
// with an error or read, never more.
#include "release/manifest.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace tw::release;
  // The public key of RFC 8032's first test vector.
  static const std::vector<std::string> keys = {
      std::string("\xd7\x5a\x98\x01\x82\xb1\x0a\xb7\xd5\x4b\xfe\xd3\xc9\x64\x07\x3a"
                  "\x0e\xe1\x72\xf3\xda\xa6\x23\x25\xaf\x02\x1a\x68\xf7\x07\x51\x1a",
                  32)};
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  if (auto signed_ = parseSignedManifest(text)) {
    (void)Verify(keys, signed_->Payload, signed_->Sig, now);
  }
  if (auto m = parseManifest(text)) {
    (void)Newer(m->Version, "1.0.0");
    (void)parseSemver(m->Version);
    (void)ArtifactFor(*m, "windows", "amd64");
  }
  return 0;
}
