#include "base/crypto.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <tuple>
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

// Fed in pieces of every size, including empty ones, the digest is the
// one-shot digest of the whole.
TEST(Sha256, PiecesGiveTheDigestOfTheWhole) {
  const std::string text = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  for (std::size_t piece : {1u, 3u, 7u, 64u, 100u}) {
    Sha256 h;
    ASSERT_FALSE(h.error()) << h.error().message();
    for (std::size_t i = 0; i < text.size(); i += piece) {
      h.update(text.substr(i, piece));
      h.update("");
    }
    EXPECT_EQ(hexEncode(h.digest().value()),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1")
        << piece;
  }
  Sha256 empty;
  EXPECT_EQ(hexEncode(empty.digest().value()), hexEncode(sha256("").value()));
}

struct Ed25519Case {
  const char* name;
  std::string publicHex;
  std::string message;  // bytes
  std::string signatureHex;
};

// RFC 8032 section 7.1: tests 1, 2, 3 and SHA(abc).
const std::vector<Ed25519Case> kRfc8032 = {
    {"test 1", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9"
     "b46bd25bf5f0595bbe24655141438e7a100b"},
    {"test 2", "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", unhex("72"),
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f1"
     "1d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"test 3", "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", unhex("af82"),
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984d"
     "c6594a7c15e9716ed28dc027beceea1ec40a"},
    {"SHA(abc)", "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     unhex("ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c"
           "23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"),
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431"
     "e0303dca179c138ac17ad9bef1177331a704"},
};

TEST(Ed25519, VerifiesTheRfc8032Vectors) {
  for (const auto& c : kRfc8032) {
    const std::string pub = unhex(c.publicHex), sig = unhex(c.signatureHex);
    Error ok = ed25519Verify(pub, c.message, sig);
    EXPECT_FALSE(ok) << c.name << ": " << ok.message();

    std::string otherMessage = c.message + "x";
    std::string otherR = sig, otherS = sig, otherKey = pub;
    otherR[5] ^= 0x10;
    otherS[40] ^= 0x01;
    otherKey = unhex(kRfc8032[(&c - kRfc8032.data() + 1) % kRfc8032.size()].publicHex);
    for (const auto& [what, p, m, s] :
         {std::tuple{"longer message", pub, otherMessage, sig},
          std::tuple{"R changed", pub, c.message, otherR},
          std::tuple{"S changed", pub, c.message, otherS},
          std::tuple{"another vector's key", otherKey, c.message, sig}}) {
      EXPECT_EQ(ed25519Verify(p, m, s).message(), "ed25519: signature does not verify")
          << c.name << ", " << what;
    }
  }
}

// R = the base point and S = 1: against a key of small order this
// signature verifies for any message whose hash is a multiple of the key's
// order (for the order-8 key below, "forged-12" is such a message; libgcrypt
// alone accepts it). Against the neutral element it verifies for every
// message, and libgcrypt alone aborts the process on that key.
const std::string kForgedSignature =
    "5866666666666666666666666666666666666666666666666666666666666666"
    "0100000000000000000000000000000000000000000000000000000000000000";

TEST(Ed25519, RefusesWhatALaxVerifierAccepts) {
  const Ed25519Case& t1 = kRfc8032[0];
  const std::string notCanonical = "ed25519: signature is not canonical (S >= L)";
  const std::string smallOrder = "ed25519: public key has small order";
  const std::string keyNotCanonical = "ed25519: public key is not canonical (y >= p)";
  const std::string shortCoordinate = "ed25519: public key not accepted: a coordinate below 2^192";
  struct Case {
    Ed25519Case input;
    std::string want;
  };
  const std::vector<Case> cases = {
      // Test 1's signature with L added to S: the same point sG to a
      // verifier that does not bound S (libgcrypt accepts it).
      {{"S + L", t1.publicHex, t1.message,
        "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901554c8c7872aa064e049dbb30"
        "13fbf29380d25bf5f0595bbe24655141438e7a101b"},
       notCanonical},
      {{"S = L", t1.publicHex, t1.message,
        t1.signatureHex.substr(0, 64) +
            "edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010"},
       notCanonical},
      {{"S all ones", t1.publicHex, t1.message,
        t1.signatureHex.substr(0, 64) + std::string(64, 'f')},
       notCanonical},
      {{"order 8", "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05", "forged-12",
        kForgedSignature},
       smallOrder},
      {{"order 8, negated y", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
        "forged-12", kForgedSignature},
       smallOrder},
      {{"neutral element", "01" + std::string(62, '0'), "anything", kForgedSignature}, smallOrder},
      {{"neutral element, sign bit set", "01" + std::string(60, '0') + "80", "anything",
        kForgedSignature},
       smallOrder},
      {{"order 2", "ec" + std::string(60, 'f') + "7f", "anything", kForgedSignature}, smallOrder},
      {{"order 4", std::string(64, '0'), "anything", kForgedSignature}, smallOrder},
      // y = p + 1 and y = p + 3: the neutral element and a point of large
      // order, each spelt with y not reduced.
      {{"y = p + 1", "ee" + std::string(60, 'f') + "7f", "anything", kForgedSignature},
       keyNotCanonical},
      {{"y = p + 3", "f0" + std::string(60, 'f') + "7f", t1.message, t1.signatureHex},
       keyNotCanonical},
      {{"y = 2^255 - 1", std::string(62, 'f') + "7f", t1.message, t1.signatureHex},
       keyNotCanonical},
      // Curve points with y = 3, and with x just above 2^150: libgcrypt
      // aborts the process on either.
      {{"short y", "03" + std::string(62, '0'), t1.message, t1.signatureHex}, shortCoordinate},
      {{"short x", "cf46877e4c87b3d0146317ea7542b0c47258caaa2817ccc8c821ed5605d4ac3a", t1.message,
        t1.signatureHex},
       shortCoordinate},
      // A point with y just above 2^200 is left to the verification.
      {{"y above 2^192", "01" + std::string(48, '0') + "01" + std::string(12, '0'), t1.message,
        t1.signatureHex},
       "ed25519: signature does not verify"},
      {{"31-byte key", t1.publicHex.substr(2), t1.message, t1.signatureHex},
       "ed25519: public key must be 32 bytes, got 31"},
      {{"33-byte key", t1.publicHex + "00", t1.message, t1.signatureHex},
       "ed25519: public key must be 32 bytes, got 33"},
      {{"63-byte signature", t1.publicHex, t1.message, t1.signatureHex.substr(2)},
       "ed25519: signature must be 64 bytes, got 63"},
      {{"65-byte signature", t1.publicHex, t1.message, t1.signatureHex + "00"},
       "ed25519: signature must be 64 bytes, got 65"},
      {{"empty signature", t1.publicHex, t1.message, ""},
       "ed25519: signature must be 64 bytes, got 0"},
  };
  for (const auto& c : cases) {
    Error err =
        ed25519Verify(unhex(c.input.publicHex), c.input.message, unhex(c.input.signatureHex));
    EXPECT_EQ(err.message(), c.want) << c.input.name;
  }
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
