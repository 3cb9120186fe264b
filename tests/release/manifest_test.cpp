#include "release/manifest.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/env.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "support/release_signer.hpp"

namespace tw::release {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;
using testing::ReleaseKey;
using testing::TestArtifact;

constexpr std::int64_t kExpiry = 1900000000;
const system_clock::time_point kNow = system_clock::time_point(seconds(1800000000));

const std::string kManifest =
    testing::manifestJson("1.4.0",
                          {{"windows", "amd64", "https://releases.example/agent-1.4.0.exe",
                            "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08", 4}},
                          kExpiry);

std::string hexOf(std::string_view text) { return hexDecode(text).value(); }

struct Signed {
  std::string payload;
  std::string sig;
};

Signed sign(const ReleaseKey& key, std::string_view manifest) {
  return {base64Encode(manifest), base64Encode(testing::ed25519Sign(key, manifest))};
}

// Every line of base64 text broken after 76 characters, with CR LF.
std::string wrapLines(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 76) {
    if (i > 0) out += "\r\n";
    out.append(text.substr(i, 76));
  }
  return out + "\n";
}

TEST(Verify, AcceptsAManifestSignedByAReleaseKeyAndDecodesIt) {
  const ReleaseKey key = testing::testReleaseKey();
  Signed s = sign(key, kManifest);
  auto m = Verify({key.pub}, s.payload, s.sig, kNow);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Version, "1.4.0");
  EXPECT_EQ(m->Channel, "stable");
  EXPECT_EQ(m->SignedAt, 1700000000);
  EXPECT_EQ(m->ExpiresAt, kExpiry);
  ASSERT_EQ(m->Artifacts.size(), 1u);
  EXPECT_EQ(m->Artifacts[0].OS, "windows");
  EXPECT_EQ(m->Artifacts[0].Arch, "amd64");
  EXPECT_EQ(m->Artifacts[0].URL, "https://releases.example/agent-1.4.0.exe");
  EXPECT_EQ(m->Artifacts[0].SHA256,
            "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08");
  EXPECT_EQ(m->Artifacts[0].Size, 4);
}

// Made by the release tool (tools/release.mjs) with RFC 8032's first key:
// what a release manager publishes, the agent accepts.
TEST(Verify, AcceptsWhatTheReleaseToolSigned) {
  const std::string data = getEnv("TW_TEST_DATA").value_or("tests/data");
  auto text = readFile(data + "/release/signed-manifest.json");
  ASSERT_TRUE(text) << text.error().message();
  auto first = json::parseFirst(*text);
  ASSERT_TRUE(first) << first.error().message();
  auto served = parseSignedManifest(first->text);
  ASSERT_TRUE(served) << served.error().message();
  auto m = Verify({testing::testReleaseKey().pub}, served->Payload, served->Sig, kNow);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Version, "1.4.0");
  EXPECT_EQ(m->ExpiresAt, 4102444800);
  ASSERT_EQ(m->Artifacts.size(), 2u);
  EXPECT_EQ(ArtifactFor(*m, "linux", "amd64")->URL,
            "https://releases.example/tarnwick/1.4.0/agent");
  auto other = Verify({testing::otherReleaseKey().pub}, served->Payload, served->Sig, kNow);
  EXPECT_FALSE(other);
}

// Which key list, signature and payload pass, and with which error the
// others fail.
TEST(Verify, SignatureCases) {
  const ReleaseKey key = testing::testReleaseKey(), other = testing::otherReleaseKey();
  const Signed good = sign(key, kManifest);
  const std::string sigBytes = testing::ed25519Sign(key, kManifest);
  const std::string verifies;  // no error
  const std::string noVerify = "release: signature does not verify";

  // S + L: the same signature to a verifier that does not bound S.
  std::string malleated = sigBytes;
  {
    const std::string order =
        hexOf("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
    int carry = 0;
    for (int i = 0; i < 32; ++i) {
      int v = static_cast<unsigned char>(malleated[32 + i]) + static_cast<unsigned char>(order[i]) +
              carry;
      malleated[32 + i] = static_cast<char>(v & 0xff);
      carry = v >> 8;
    }
  }
  // A key of order 8, R = the base point and S = 1: this payload's hash is
  // a multiple of 8, so a verifier that accepts the key accepts the
  // signature (libgcrypt alone does).
  const std::string forgedPayload =
      R"({"version":"9.9.9","channel":"forged-77","expires_at":4102444800})";
  const std::string smallOrderKey =
      hexOf("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05");
  const std::string forgedSig = hexOf(
      "5866666666666666666666666666666666666666666666666666666666666666"
      "0100000000000000000000000000000000000000000000000000000000000000");

  struct Case {
    const char* name;
    std::vector<std::string> keys;
    std::string payload;
    std::string sig;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"the key alone", {key.pub}, good.payload, good.sig, verifies},
      {"second of two keys", {other.pub, key.pub}, good.payload, good.sig, verifies},
      {"31- and 33-byte keys skipped",
       {key.pub.substr(1), key.pub + "x", key.pub},
       good.payload,
       good.sig,
       verifies},
      {"lines broken in both texts",
       {key.pub},
       wrapLines(good.payload),
       wrapLines(good.sig),
       verifies},
      {"no keys", {}, good.payload, good.sig, noVerify},
      {"another key", {other.pub}, good.payload, good.sig, noVerify},
      {"only keys of the wrong length",
       {key.pub.substr(1), key.pub + "x"},
       good.payload,
       good.sig,
       noVerify},
      {"signature over the base64 text",
       {key.pub},
       good.payload,
       base64Encode(testing::ed25519Sign(key, good.payload)),
       noVerify},
      {"payload changed", {key.pub}, base64Encode(kManifest + " "), good.sig, noVerify},
      {"signature of 63 bytes",
       {key.pub},
       good.payload,
       base64Encode(sigBytes.substr(1)),
       noVerify},
      {"signature of 65 bytes", {key.pub}, good.payload, base64Encode(sigBytes + "x"), noVerify},
      {"empty signature", {key.pub}, good.payload, "", noVerify},
      {"S + L", {key.pub}, good.payload, base64Encode(malleated), noVerify},
      {"small-order key",
       {smallOrderKey},
       base64Encode(forgedPayload),
       base64Encode(forgedSig),
       noVerify},
      {"payload not base64",
       {key.pub},
       "!" + good.payload.substr(1),
       good.sig,
       base64Decode("!" + good.payload.substr(1)).error().message()},
      {"sig not base64",
       {key.pub},
       good.payload,
       good.sig.substr(0, 10) + " " + good.sig.substr(11),
       base64Decode(good.sig.substr(0, 10) + " " + good.sig.substr(11)).error().message()},
      // Both texts are decoded before any key is tried.
      {"sig not base64, no keys", {}, good.payload, "@@@@", base64Decode("@@@@").error().message()},
  };
  for (const auto& c : cases) {
    auto m = Verify(c.keys, c.payload, c.sig, kNow);
    if (c.want.empty()) {
      EXPECT_TRUE(m) << c.name << ": " << m.error().message();
      continue;
    }
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error().message(), c.want) << c.name;
    if (c.want == noVerify) {
      EXPECT_TRUE(is(m.error(), errSignatureDoesNotVerify)) << c.name;
    }
  }
}

// Only a verified payload is parsed, and only a parsed one is judged by its
// expiry; the expiry second itself is still valid.
TEST(Verify, PayloadAndExpiryCases) {
  const ReleaseKey key = testing::testReleaseKey();
  const std::string noExpiry = "release: manifest has no expiry bound";
  const std::string expired = "release: manifest expired (possible freeze/replay)";
  const auto at = [](std::int64_t s) { return system_clock::time_point(seconds(s)); };
  struct Case {
    const char* name;
    std::string manifest;
    system_clock::time_point now;
    std::string want;  // empty: accepted; "json:" : a JSON error
  };
  const std::vector<Case> cases = {
      {"expiry second itself", kManifest, at(kExpiry), ""},
      {"last fraction of the expiry second", kManifest,
       at(kExpiry) + std::chrono::milliseconds(999), ""},
      {"one second past", kManifest, at(kExpiry + 1), expired},
      {"long past", kManifest, at(kExpiry + 86400 * 365), expired},
      {"before 1970, still valid", R"({"version":"1.0.1","expires_at":1})", at(-5), ""},
      {"no expires_at", R"({"version":"1.0.1","channel":"stable"})", kNow, noExpiry},
      {"expires_at null", R"({"version":"1.0.1","expires_at":null})", kNow, noExpiry},
      {"expires_at 0", R"({"version":"1.0.1","expires_at":0})", kNow, noExpiry},
      {"expires_at negative", R"({"version":"1.0.1","expires_at":-1})", kNow, noExpiry},
      {"no expiry judged before the clock", R"({"version":"1.0.1"})", at(kExpiry + 1), noExpiry},
      {"signed in the future, any channel",
       R"({"version":"1.0.1","channel":"nightly <&>","signed_at":9000000000,"expires_at":1900000000})",
       kNow, ""},
      {"unknown members ignored", R"({"version":"1.0.1","expires_at":1900000000,"extra":[1,{}]})",
       kNow, ""},
      {"not JSON", "version 1.0.1", kNow, "json:"},
      {"JSON followed by more", R"({"version":"1.0.1","expires_at":1900000000} {})", kNow, "json:"},
      {"an array", "[]", kNow, "json:"},
      {"version of the wrong type", R"({"version":101,"expires_at":1900000000})", kNow, "json:"},
      {"expires_at as text", R"({"version":"1.0.1","expires_at":"1900000000"})", kNow, "json:"},
      {"expires_at beyond 64 bits", R"({"version":"1.0.1","expires_at":99999999999999999999})",
       kNow, "json:"},
      {"artifact of the wrong type",
       R"({"version":"1.0.1","expires_at":1900000000,"artifacts":["x"]})", kNow, "json:"},
      {"size as a fraction",
       R"({"version":"1.0.1","expires_at":1900000000,"artifacts":[{"size":1.5}]})", kNow, "json:"},
  };
  for (const auto& c : cases) {
    Signed s = sign(key, c.manifest);
    auto m = Verify({key.pub}, s.payload, s.sig, c.now);
    if (c.want.empty()) {
      EXPECT_TRUE(m) << c.name << ": " << m.error().message();
    } else if (c.want == "json:") {
      ASSERT_FALSE(m) << c.name;
      EXPECT_EQ(m.error().message().rfind("json:", 0), 0u) << c.name << ": " << m.error().message();
    } else {
      ASSERT_FALSE(m) << c.name;
      EXPECT_EQ(m.error().message(), c.want) << c.name;
    }
    // Signed by nobody we trust, the same manifest fails on its signature.
    auto unsigned_ = Verify({testing::otherReleaseKey().pub}, s.payload, s.sig, c.now);
    ASSERT_FALSE(unsigned_) << c.name;
    EXPECT_TRUE(is(unsigned_.error(), errSignatureDoesNotVerify)) << c.name;
  }
}

TEST(ParseManifest, AbsentAndNullMembersReadAsEmpty) {
  auto m = parseManifest(
      R"({"artifacts":[null,{"os":"linux","arch":null,"size":7}],"channel":null,"expires_at":5})");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Version, "");
  EXPECT_EQ(m->Channel, "");
  EXPECT_EQ(m->SignedAt, 0);
  ASSERT_EQ(m->Artifacts.size(), 2u);
  EXPECT_EQ(m->Artifacts[0].OS, "");
  EXPECT_EQ(m->Artifacts[1].OS, "linux");
  EXPECT_EQ(m->Artifacts[1].Arch, "");
  EXPECT_EQ(m->Artifacts[1].Size, 7);

  auto sm = parseSignedManifest(R"({"sig":"c2ln","payload":"cA==","kid":"x"})");
  ASSERT_TRUE(sm) << sm.error().message();
  EXPECT_EQ(sm->Payload, "cA==");
  EXPECT_EQ(sm->Sig, "c2ln");
  auto wrongType = parseSignedManifest(R"({"payload":1})");
  ASSERT_FALSE(wrongType);
  EXPECT_NE(wrongType.error().message().find("payload"), std::string::npos)
      << wrongType.error().message();
}

TEST(Semver, ParseCases) {
  struct Case {
    std::string text;
    std::optional<std::array<std::int64_t, 3>> want;
  };
  using V = std::array<std::int64_t, 3>;
  const std::vector<Case> cases = {
      {"1.2.3", V{1, 2, 3}},
      {"v1.2.3", V{1, 2, 3}},
      {"  1.2.3-rc.1  ", V{1, 2, 3}},
      {"\t1.2.3+build.5\n", V{1, 2, 3}},
      {"1.2.3-rc.1+build", V{1, 2, 3}},
      {"0.0.0", V{0, 0, 0}},
      {"01.002.0003", V{1, 2, 3}},
      {"+1.+2.3", V{1, 2, 3}},
      {"1.2.+3", std::nullopt},  // the suffix cut leaves nothing
      {"-0.0.0", V{0, 0, 0}},
      {"9223372036854775807.0.0", V{9223372036854775807, 0, 0}},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1.2.x", std::nullopt},
      {"V1.2.3", std::nullopt},
      {"vv1.2.3", std::nullopt},
      {"1.2.-3", std::nullopt},
      {"1.-2.3", std::nullopt},
      {"-1.2.3", std::nullopt},
      {"1.2.", std::nullopt},
      {"1..3", std::nullopt},
      {"", std::nullopt},
      {"v", std::nullopt},
      {"1 .2.3", std::nullopt},
      {"+-1.2.3", std::nullopt},
      {"0x1.2.3", std::nullopt},
      {"9223372036854775808.0.0", std::nullopt},
      {"1.2.3rc1", std::nullopt},
  };
  for (const auto& c : cases) {
    Semver v = parseSemver(c.text);
    if (!c.want) {
      EXPECT_FALSE(v.Valid) << quote(c.text);
      continue;
    }
    EXPECT_TRUE(v.Valid) << quote(c.text);
    EXPECT_EQ((V{v.Major, v.Minor, v.Patch}), *c.want) << quote(c.text);
  }
}

TEST(Semver, NewerCases) {
  struct Case {
    const char* candidate;
    const char* current;
    bool want;
  };
  const std::vector<Case> cases = {
      {"1.2.10", "1.2.9", true},  // numbers, not text
      {"1.2.9", "1.2.10", false},     {"v2.0.0", "1.9.9", true},
      {"1.3.0", "1.2.99", true},      {"2.0.0", "1.99.99", true},
      {"1.0.1", "1.0.0", true},       {"1.0.0", "1.0.0", false},  // equal
      {"1.0.0", "1.0.1", false},                                  // older
      {"1.2.3", "1.2.3-rc.1", false},                             // suffixes play no part
      {"1.2.3-rc.1", "1.2.3", false}, {"2.0", "1.0.0", false},    // invalid candidate
      {"2.0.0", "1.0", false},                                    // invalid current
      {"V2.0.0", "1.0.0", false},     {"", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Newer(c.candidate, c.current), c.want) << c.candidate << " over " << c.current;
  }
}

TEST(ArtifactFor, FirstExactMatchOnly) {
  Manifest m;
  m.Artifacts = {{"Windows", "amd64", "u1", "", 1},
                 {"windows", "AMD64", "u2", "", 2},
                 {"windows", "amd64", "u3", "", 3},
                 {"windows", "amd64", "u4", "", 4}};
  auto a = ArtifactFor(m, "windows", "amd64");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->URL, "u3");
  EXPECT_EQ(ArtifactFor(m, "Windows", "amd64")->URL, "u1");
  EXPECT_FALSE(ArtifactFor(m, "linux", "amd64"));
  EXPECT_FALSE(ArtifactFor(Manifest{}, "windows", "amd64"));
}

}  // namespace
}  // namespace tw::release
