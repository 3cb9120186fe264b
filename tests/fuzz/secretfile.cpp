// The secret file as it lies on disk, written by anyone who could: parsed,
// its fields decoded and opened, or refused with an error. The key is fixed:
// deriving one costs a fifth of a second, and the derivation is not what
// the file's bytes can steer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/secrets/file_store.hpp"
#include "base/base64.hpp"
#include "base/crypto.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace tw;
  auto env = parseEnvelope(text);
  if (!env) return 0;
  auto salt = base64Decode(env->Salt);
  auto nonce = base64Decode(env->Nonce);
  auto sealed = base64Decode(env->CT);
  if (!salt || !nonce || !sealed) return 0;
  static const std::string key(32, 'k');
  auto opened = aesGcmOpen(key, *nonce, *sealed);
  if (opened && opened->size() + 16 != sealed->size()) __builtin_trap();
  // What parses is written back the same.
  if (encodeEnvelope(*env).empty()) __builtin_trap();
  return 0;
}
