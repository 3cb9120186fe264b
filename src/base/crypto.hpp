#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

// Cryptographic primitives on libgcrypt, one code path on every platform
// (random bytes come from the operating system: base/random.hpp). Byte
// strings travel as std::string. Error texts never carry key material,
// plaintext or ciphertext.
namespace tw {

inline constexpr std::size_t kAes256KeySize = 32;
inline constexpr std::size_t kGcmNonceSize = 12;
inline constexpr std::size_t kGcmTagSize = 16;
inline constexpr std::size_t kSha256Size = 32;
inline constexpr std::size_t kEd25519PublicKeySize = 32;
inline constexpr std::size_t kEd25519SignatureSize = 64;

// The GCM tag did not match: wrong key, altered or truncated ciphertext.
// Recognised by identity; its text is "cipher: message authentication failed".
extern const Error errMessageAuthFailed;

// Initialises libgcrypt for this process: version check, no secure memory,
// initialization finished. Runs once, whoever calls first and from whichever
// thread; every later call returns the first outcome. Every function below
// calls it, so only code that uses libgcrypt directly needs to.
Error cryptoInit();

// scrypt (RFC 7914) with r = 8, the only block size libgcrypt offers. n must
// be a power of two greater than 1.
Result<std::string> scrypt(std::string_view password, std::string_view salt, std::uint64_t n,
                           unsigned long p, std::size_t keyLen);

// AES-256-GCM with a 12-byte nonce and no additional data. The sealed form
// is the ciphertext followed by the 16-byte tag.
Result<std::string> aesGcmSeal(std::string_view key, std::string_view nonce,
                               std::string_view plaintext);
// Fails with errMessageAuthFailed when the tag does not match, including a
// sealed text shorter than the tag; no plaintext is returned then.
Result<std::string> aesGcmOpen(std::string_view key, std::string_view nonce,
                               std::string_view sealed);

// The 32-byte SHA-256 digest.
Result<std::string> sha256(std::string_view data);

// SHA-256 over data that arrives in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  // Set when the digest could not be started; update and digest then fail.
  Error error() const { return err_; }
  void update(std::string_view data);
  // The 32-byte digest of everything passed to update.
  Result<std::string> digest();

 private:
  void* h_ = nullptr;
  Error err_;
};

// Pure Ed25519 (RFC 8032: no pre-hashing, no context) over message. No
// error means the signature verifies. Only canonical input can verify: S
// must be below the group order (so S + L, the same signature to a lax
// verifier, does not), and the public key must be the canonical encoding
// of a curve point of large order (a small-order key lets anyone sign).
// The error says which rule failed.
Error ed25519Verify(std::string_view publicKey, std::string_view message,
                    std::string_view signature);

}  // namespace tw
