#include "base/crypto.hpp"

#include <gcrypt.h>

#include <bit>
#include <climits>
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

}  // namespace tw
