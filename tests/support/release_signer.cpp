#include "support/release_signer.hpp"

#include <gcrypt.h>

#include <memory>
#include <stdexcept>
#include <type_traits>

#include "base/base64.hpp"
#include "base/crypto.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

namespace tw::testing {

namespace {

struct SexpReleaser {
  void operator()(gcry_sexp_t s) const { gcry_sexp_release(s); }
};
using Sexp = std::unique_ptr<std::remove_pointer_t<gcry_sexp_t>, SexpReleaser>;

std::string unhex(std::string_view hex) { return hexDecode(hex).value(); }

std::string tokenData(gcry_sexp_t list, const char* name) {
  Sexp token(gcry_sexp_find_token(list, name, 0));
  if (!token) throw std::runtime_error(std::string("signature without ") + name);
  std::size_t n = 0;
  const char* data = gcry_sexp_nth_data(token.get(), 1, &n);
  if (!data || n != 32) throw std::runtime_error(std::string("odd signature part ") + name);
  return std::string(data, n);
}

}  // namespace

std::string ReleaseKey::pubHex() const { return hexEncode(pub); }

ReleaseKey testReleaseKey() {
  return {unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"),
          unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a")};
}

ReleaseKey otherReleaseKey() {
  return {unhex("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb"),
          unhex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c")};
}

std::string ed25519Sign(const ReleaseKey& key, std::string_view message) {
  if (Error e = cryptoInit()) throw std::runtime_error(e.message());
  gcry_sexp_t raw = nullptr;
  if (gcry_sexp_build(&raw, nullptr, "(private-key (ecc (curve Ed25519)(flags eddsa)(q %b)(d %b)))",
                      static_cast<int>(key.pub.size()), key.pub.data(),
                      static_cast<int>(key.seed.size()), key.seed.data())) {
    throw std::runtime_error("building the private key");
  }
  Sexp priv(raw);
  if (gcry_sexp_build(&raw, nullptr, "(data (flags eddsa)(hash-algo sha512)(value %b))",
                      static_cast<int>(message.size()), message.empty() ? "" : message.data())) {
    throw std::runtime_error("building the message");
  }
  Sexp data(raw);
  if (gcry_pk_sign(&raw, data.get(), priv.get())) throw std::runtime_error("signing");
  Sexp sig(raw);
  return tokenData(sig.get(), "r") + tokenData(sig.get(), "s");
}

std::string signManifest(const ReleaseKey& key, std::string_view manifest) {
  std::string out;
  json::Writer(out)
      .beginObject()
      .key("payload")
      .string(base64Encode(manifest))
      .key("sig")
      .string(base64Encode(ed25519Sign(key, manifest)))
      .endObject();
  return out;
}

std::string manifestJson(std::string_view version, const std::vector<TestArtifact>& artifacts,
                         std::int64_t expiresAt) {
  std::string out;
  json::Writer w(out);
  w.beginObject().key("version").string(version).key("channel").string("stable");
  w.key("artifacts").beginArray();
  for (const auto& a : artifacts) {
    w.beginObject()
        .key("os")
        .string(a.os)
        .key("arch")
        .string(a.arch)
        .key("url")
        .string(a.url)
        .key("sha256")
        .string(a.sha256)
        .key("size")
        .integer(a.size)
        .endObject();
  }
  w.endArray();
  w.key("signed_at").integer(1700000000).key("expires_at").integer(expiresAt).endObject();
  return out;
}

}  // namespace tw::testing
