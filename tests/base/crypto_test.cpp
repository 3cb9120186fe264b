#include "base/crypto.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/text.hpp"

namespace tw {
namespace {

std::string unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

struct ScryptCase {
  std::string password;
  std::string salt;
  std::uint64_t n;
  unsigned long p;
  std::size_t keyLen;
  std::string wantHex;
};

// RFC 7914 section 12 (the r = 8 vector), and values from an independent
// implementation for the empty inputs and the secret file's parameters.
TEST(Scrypt, MatchesReferenceValues) {
  const std::vector<ScryptCase> cases = {
      {"password", "NaCl", 1024, 16, 64,
       "fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b3731622eaf30d92e22a3886ff10927"
       "9d9830dac727afb94a83ee6d8360cbdfa2cc0640"},
      {"", "", 16, 1, 32, "e2b1883717d879f495cb7d86aa1eb8697e724978e8fc819881b007fbba2cf86b"},
      {"pw", "", 1024, 1, 32, "70ff55e9292db4e3904daef662c745e148ecb6d456d3f632ed66f427073dee35"},
      {"tarnwick-mid-1:abc", std::string(16, '\0'), 32768, 1, 32,
       "1f58ae127d0772b0dd074f3f640ac41fc9cfcd107a532272dbbb2358613a392a"},
  };
  for (const auto& c : cases) {
    auto key = scrypt(c.password, c.salt, c.n, c.p, c.keyLen);
    ASSERT_TRUE(key) << c.password << ": " << key.error().message();
    EXPECT_EQ(hexEncode(*key), c.wantHex) << c.password;
  }
}

TEST(Scrypt, RefusesBadParameters) {
  for (std::uint64_t n : {0ull, 1ull, 3ull, 1000ull, 1ull << 31}) {
    auto key = scrypt("pw", "salt", n, 1, 32);
    EXPECT_FALSE(key) << n;
  }
  EXPECT_FALSE(scrypt("pw", "salt", 16, 0, 32));
  EXPECT_FALSE(scrypt("pw", "salt", 16, 1, 0));
}

struct GcmCase {
  std::string keyHex;
  std::string nonceHex;
  std::string plainHex;
  std::string sealedHex;
};

// The AES-256 cases without additional data from the GCM specification
// (McGrew and Viega, test cases 13 to 15).
const std::vector<GcmCase> kGcmCases = {
    {std::string(64, '0'), std::string(24, '0'), "", "530f8afbc74536b9a963b4f1c4cb738b"},
    {std::string(64, '0'), std::string(24, '0'), std::string(32, '0'),
     "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
    {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449"
     "a6b525b16aedf5aa0de657ba637b391aafd255",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056"
     "828838c5f61e6393ba7a0abcc9f662898015adb094dac5d93471bdec1a502270e3cc6c"},
};

TEST(AesGcm, SealsAndOpensReferenceVectors) {
  for (const auto& c : kGcmCases) {
    auto sealed = aesGcmSeal(unhex(c.keyHex), unhex(c.nonceHex), unhex(c.plainHex));
    ASSERT_TRUE(sealed) << sealed.error().message();
    EXPECT_EQ(hexEncode(*sealed), c.sealedHex);
    auto opened = aesGcmOpen(unhex(c.keyHex), unhex(c.nonceHex), unhex(c.sealedHex));
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(hexEncode(*opened), c.plainHex);
  }
}

TEST(AesGcm, AnyChangeFailsAuthentication) {
  const GcmCase& c = kGcmCases[2];
  const std::string key = unhex(c.keyHex), nonce = unhex(c.nonceHex), sealed = unhex(c.sealedHex);
  std::string otherKey = key;
  otherKey[0] ^= 1;
  std::string otherNonce = nonce;
  otherNonce[11] ^= 0x80;
  std::string flippedText = sealed, flippedTag = sealed;
  flippedText[3] ^= 1;
  flippedTag.back() ^= 1;
  struct Case {
    const char* name;
    std::string key, nonce, sealed;
  };
  const std::vector<Case> cases = {
      {"other key", otherKey, nonce, sealed},
      {"other nonce", key, otherNonce, sealed},
      {"flipped ciphertext", key, nonce, flippedText},
      {"flipped tag", key, nonce, flippedTag},
      {"tag cut short", key, nonce, sealed.substr(0, sealed.size() - 1)},
      {"shorter than a tag", key, nonce, sealed.substr(0, 15)},
      {"empty", key, nonce, ""},
  };
  for (const auto& k : cases) {
    auto opened = aesGcmOpen(k.key, k.nonce, k.sealed);
    ASSERT_FALSE(opened) << k.name;
    EXPECT_TRUE(is(opened.error(), errMessageAuthFailed)) << k.name;
    EXPECT_EQ(opened.error().message(), "cipher: message authentication failed") << k.name;
  }
}

TEST(AesGcm, RefusesWrongKeyAndNonceSizes) {
  const std::string key(32, 'k'), nonce(12, 'n');
  for (std::size_t n : {0u, 11u, 13u, 16u}) {
    auto sealed = aesGcmSeal(key, std::string(n, 'n'), "x");
    ASSERT_FALSE(sealed) << n;
    EXPECT_EQ(sealed.error().message(), "cipher: nonce must be 12 bytes, got " + std::to_string(n));
    auto opened = aesGcmOpen(key, std::string(n, 'n'), std::string(20, 'c'));
    ASSERT_FALSE(opened) << n;
    EXPECT_FALSE(is(opened.error(), errMessageAuthFailed));
  }
  for (std::size_t n : {16u, 31u, 33u}) {
    EXPECT_FALSE(aesGcmSeal(std::string(n, 'k'), nonce, "x")) << n;
    EXPECT_FALSE(aesGcmOpen(std::string(n, 'k'), nonce, std::string(20, 'c'))) << n;
  }
}

TEST(Sha256, MatchesFips180Examples) {
  EXPECT_EQ(hexEncode(sha256("").value()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hexEncode(sha256("abc").value()),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hexEncode(sha256("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq").value()),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

// The first use may come from several threads at once.
TEST(CryptoInit, ConcurrentFirstUseIsSafe) {
  std::vector<std::jthread> threads;
  std::vector<int> ok(8, 0);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] { ok[i] = !cryptoInit() && sha256("x").has_value(); });
  }
  threads.clear();
  for (int v : ok) EXPECT_EQ(v, 1);
}

}  // namespace
}  // namespace tw
