#include "base/crypto.hpp"

#include <gcrypt.h>

#include <array>
#include <bit>
#include <climits>
#include <cstdint>
#include <memory>
#include <type_traits>

namespace tw {

const Error errMessageAuthFailed("cipher: message authentication failed");

namespace {

Error gcryError(std::string_view what, gcry_error_t err) {
  return Error(std::string(what) + ": " + gcry_strerror(err));
}

struct CipherCloser {
  void operator()(gcry_cipher_hd_t h) const { gcry_cipher_close(h); }
};
using CipherHandle = std::unique_ptr<std::remove_pointer_t<gcry_cipher_hd_t>, CipherCloser>;

// libgcrypt refuses null buffers even for zero lengths.
const char* nonNull(std::string_view s) { return s.data() ? s.data() : ""; }

struct SexpReleaser {
  void operator()(gcry_sexp_t s) const { gcry_sexp_release(s); }
};
using Sexp = std::unique_ptr<std::remove_pointer_t<gcry_sexp_t>, SexpReleaser>;
struct MpiReleaser {
  void operator()(gcry_mpi_t m) const { gcry_mpi_release(m); }
};
using Mpi = std::unique_ptr<std::remove_pointer_t<gcry_mpi_t>, MpiReleaser>;
struct PointReleaser {
  void operator()(gcry_mpi_point_t p) const { gcry_mpi_point_release(p); }
};
using Point = std::unique_ptr<std::remove_pointer_t<gcry_mpi_point_t>, PointReleaser>;
struct CtxReleaser {
  void operator()(gcry_ctx_t c) const { gcry_ctx_release(c); }
};
using EcContext = std::unique_ptr<std::remove_pointer_t<gcry_ctx_t>, CtxReleaser>;

// Little-endian 256-bit numbers: the Ed25519 field prime p = 2^255 - 19 and
// the group order L = 2^252 + 27742317777372353535851937790883648493.
constexpr std::array<std::uint8_t, 32> kFieldPrime = {
    0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};
constexpr std::array<std::uint8_t, 32> kGroupOrder = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// a < b for 32-byte little-endian numbers.
bool lessThan(const std::array<std::uint8_t, 32>& a, const std::array<std::uint8_t, 32>& b) {
  for (int i = 31; i >= 0; --i) {
    if (a[i] != b[i]) return a[i] < b[i];
  }
  return false;
}

std::array<std::uint8_t, 32> bytes32(std::string_view s) {
  std::array<std::uint8_t, 32> out{};
  for (std::size_t i = 0; i < out.size() && i < s.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(s[i]);
  }
  return out;
}

// The y coordinates of the eight points of small order, each of which
// makes a key that signs anything with a forged signature: 1 (order 1),
// p - 1 (order 2), 0 (order 4) and the two of order 8.
constexpr std::array<std::uint8_t, 32> kOne = {1};
constexpr std::array<std::uint8_t, 32> kZero = {};
constexpr std::array<std::uint8_t, 32> kMinusOne = {
    0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};
constexpr std::array<std::uint8_t, 32> kOrder8 = {
    0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4, 0x89, 0xf2, 0xef, 0x98, 0xf0,
    0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6, 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05};
constexpr std::array<std::uint8_t, 32> kOrder8Negated = {
    0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b, 0x76, 0x0d, 0x10, 0x67, 0x0f,
    0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39, 0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a};

// What libgcrypt does not check of a public key before it verifies with it.
// libgcrypt 1.10 takes y modulo p without complaint, accepts keys of small
// order, and aborts the process (in its Ed25519 field multiplication) when
// a decoded coordinate has fewer significant bits than its limbs hold.
Error checkPublicKey(std::string_view publicKey) {
  auto y = bytes32(publicKey);
  y[31] &= 0x7f;  // the top bit is the sign of x
  if (!lessThan(y, kFieldPrime)) return Error("ed25519: public key is not canonical (y >= p)");
  // With y canonical, its value alone tells a small-order point, whatever
  // the sign bit says.
  for (const auto* small : {&kOne, &kZero, &kMinusOne, &kOrder8, &kOrder8Negated}) {
    if (y == *small) return Error("ed25519: public key has small order");
  }

  // The coordinates exactly as libgcrypt's verification will decode them.
  // A genuine key has one this short with a chance of about 2^-63.
  gcry_ctx_t rawCtx = nullptr;
  if (gcry_error_t e = gcry_mpi_ec_new(&rawCtx, nullptr, "Ed25519")) {
    return gcryError("ed25519: curve", e);
  }
  EcContext ctx(rawCtx);
  Mpi encoded(gcry_mpi_set_opaque_copy(nullptr, publicKey.data(), 8 * kEd25519PublicKeySize));
  Point point(gcry_mpi_point_new(0));
  Mpi x(gcry_mpi_new(0)), yy(gcry_mpi_new(0)), z(gcry_mpi_new(0));
  if (!encoded || !point || !x || !yy || !z) return Error("ed25519: out of memory");
  if (gcry_mpi_ec_decode_point(point.get(), encoded.get(), ctx.get()) != 0) {
    return Error("ed25519: public key is not a curve point");
  }
  gcry_mpi_point_get(x.get(), yy.get(), z.get(), point.get());
  if (gcry_mpi_get_nbits(x.get()) <= 192 || gcry_mpi_get_nbits(yy.get()) <= 192) {
    return Error("ed25519: public key not accepted: a coordinate below 2^192");
  }
  return {};
}

Result<CipherHandle> gcmCipher(std::string_view key, std::string_view nonce) {
  if (Error e = cryptoInit()) return Unexpected(e);
  if (key.size() != kAes256KeySize) {
    return Unexpected(Error("cipher: key must be " + std::to_string(kAes256KeySize) +
                            " bytes, got " + std::to_string(key.size())));
  }
  if (nonce.size() != kGcmNonceSize) {
    return Unexpected(Error("cipher: nonce must be " + std::to_string(kGcmNonceSize) +
                            " bytes, got " + std::to_string(nonce.size())));
  }
  gcry_cipher_hd_t raw = nullptr;
  if (gcry_error_t e = gcry_cipher_open(&raw, GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_GCM, 0)) {
    return Unexpected(gcryError("cipher", e));
  }
  CipherHandle h(raw);
  if (gcry_error_t e = gcry_cipher_setkey(h.get(), key.data(), key.size())) {
    return Unexpected(gcryError("cipher: setting the key", e));
  }
  if (gcry_error_t e = gcry_cipher_setiv(h.get(), nonce.data(), nonce.size())) {
    return Unexpected(gcryError("cipher: setting the nonce", e));
  }
  return h;
}

}  // namespace

Error cryptoInit() {
  static const Error result = [] {
    if (!gcry_check_version(GCRYPT_VERSION)) {
      return Error(std::string("libgcrypt ") + gcry_check_version(nullptr) +
                   " is older than the " GCRYPT_VERSION " this program was built with");
    }
    // Secure memory would need privileges to lock pages and adds nothing for
    // a key that lives a few milliseconds in a process nobody else can read.
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    return Error();
  }();
  return result;
}

Result<std::string> scrypt(std::string_view password, std::string_view salt, std::uint64_t n,
                           unsigned long p, std::size_t keyLen) {
  if (Error e = cryptoInit()) return Unexpected(e);
  // libgcrypt takes N as an int.
  if (n < 2 || !std::has_single_bit(n) || n > static_cast<std::uint64_t>(INT_MAX)) {
    return Unexpected(Error("scrypt: N must be a power of two from 2 to 2^30"));
  }
  if (p < 1 || keyLen < 1)
    return Unexpected(Error("scrypt: p and the key length must be positive"));
  std::string key(keyLen, '\0');
  gcry_error_t e =
      gcry_kdf_derive(nonNull(password), password.size(), GCRY_KDF_SCRYPT, static_cast<int>(n),
                      nonNull(salt), salt.size(), p, keyLen, key.data());
  if (e) return Unexpected(gcryError("scrypt", e));
  return key;
}

Result<std::string> aesGcmSeal(std::string_view key, std::string_view nonce,
                               std::string_view plaintext) {
  auto h = gcmCipher(key, nonce);
  if (!h) return Unexpected(h.error());
  std::string out(plaintext.size() + kGcmTagSize, '\0');
  if (gcry_error_t e = gcry_cipher_final(h->get())) return Unexpected(gcryError("cipher", e));
  if (gcry_error_t e = gcry_cipher_encrypt(h->get(), out.data(), plaintext.size(),
                                           nonNull(plaintext), plaintext.size())) {
    return Unexpected(gcryError("cipher: encrypting", e));
  }
  if (gcry_error_t e = gcry_cipher_gettag(h->get(), out.data() + plaintext.size(), kGcmTagSize)) {
    return Unexpected(gcryError("cipher: computing the tag", e));
  }
  return out;
}

Result<std::string> aesGcmOpen(std::string_view key, std::string_view nonce,
                               std::string_view sealed) {
  auto h = gcmCipher(key, nonce);
  if (!h) return Unexpected(h.error());
  if (sealed.size() < kGcmTagSize) return Unexpected(errMessageAuthFailed);
  const std::size_t n = sealed.size() - kGcmTagSize;
  std::string out(n, '\0');
  if (gcry_error_t e = gcry_cipher_final(h->get())) return Unexpected(gcryError("cipher", e));
  if (gcry_error_t e = gcry_cipher_decrypt(h->get(), out.data(), n, nonNull(sealed), n)) {
    return Unexpected(gcryError("cipher: decrypting", e));
  }
  gcry_error_t e = gcry_cipher_checktag(h->get(), sealed.data() + n, kGcmTagSize);
  if (gpg_err_code(e) == GPG_ERR_CHECKSUM) return Unexpected(errMessageAuthFailed);
  if (e) return Unexpected(gcryError("cipher: checking the tag", e));
  return out;
}

Result<std::string> sha256(std::string_view data) {
  if (Error e = cryptoInit()) return Unexpected(e);
  std::string out(kSha256Size, '\0');
  gcry_md_hash_buffer(GCRY_MD_SHA256, out.data(), nonNull(data), data.size());
  return out;
}

Sha256::Sha256() {
  if ((err_ = cryptoInit())) return;
  gcry_md_hd_t h = nullptr;
  if (gcry_error_t e = gcry_md_open(&h, GCRY_MD_SHA256, 0)) {
    err_ = gcryError("sha256", e);
    return;
  }
  h_ = h;
}

Sha256::~Sha256() {
  if (h_) gcry_md_close(static_cast<gcry_md_hd_t>(h_));
}

void Sha256::update(std::string_view data) {
  if (h_ && !data.empty()) gcry_md_write(static_cast<gcry_md_hd_t>(h_), data.data(), data.size());
}

Result<std::string> Sha256::digest() {
  if (!h_) return Unexpected(err_ ? err_ : Error("sha256: no digest"));
  const unsigned char* d = gcry_md_read(static_cast<gcry_md_hd_t>(h_), GCRY_MD_SHA256);
  if (!d) return Unexpected(Error("sha256: no digest"));
  return std::string(reinterpret_cast<const char*>(d), kSha256Size);
}

Error ed25519Verify(std::string_view publicKey, std::string_view message,
                    std::string_view signature) {
  if (Error e = cryptoInit()) return e;
  if (publicKey.size() != kEd25519PublicKeySize) {
    return Error("ed25519: public key must be " + std::to_string(kEd25519PublicKeySize) +
                 " bytes, got " + std::to_string(publicKey.size()));
  }
  if (signature.size() != kEd25519SignatureSize) {
    return Error("ed25519: signature must be " + std::to_string(kEd25519SignatureSize) +
                 " bytes, got " + std::to_string(signature.size()));
  }
  // libgcrypt takes S as it comes: S + L passes its check as S does.
  if (!lessThan(bytes32(signature.substr(32)), kGroupOrder)) {
    return Error("ed25519: signature is not canonical (S >= L)");
  }
  if (Error e = checkPublicKey(publicKey)) return e;
  if (message.size() > static_cast<std::size_t>(INT_MAX)) {
    return Error("ed25519: message too long");
  }

  gcry_sexp_t raw = nullptr;
  if (gcry_error_t e =
          gcry_sexp_build(&raw, nullptr, "(public-key (ecc (curve Ed25519)(flags eddsa)(q %b)))",
                          static_cast<int>(publicKey.size()), publicKey.data())) {
    return gcryError("ed25519: public key", e);
  }
  Sexp key(raw);
  if (gcry_error_t e = gcry_sexp_build(&raw, nullptr, "(sig-val (eddsa (r %b)(s %b)))", 32,
                                       signature.data(), 32, signature.data() + 32)) {
    return gcryError("ed25519: signature", e);
  }
  Sexp sig(raw);
  if (gcry_error_t e =
          gcry_sexp_build(&raw, nullptr, "(data (flags eddsa)(hash-algo sha512)(value %b))",
                          static_cast<int>(message.size()), nonNull(message))) {
    return gcryError("ed25519: message", e);
  }
  Sexp data(raw);
  gcry_error_t e = gcry_pk_verify(sig.get(), data.get(), key.get());
  if (gpg_err_code(e) == GPG_ERR_BAD_SIGNATURE) return Error("ed25519: signature does not verify");
  if (gpg_err_code(e) == GPG_ERR_BROKEN_PUBKEY) {
    return Error("ed25519: public key is not a curve point");
  }
  if (e) return gcryError("ed25519: verifying", e);
  return {};
}

}  // namespace tw
