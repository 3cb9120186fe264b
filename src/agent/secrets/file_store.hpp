#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "agent/secrets/secret_store.hpp"
#include "base/error.hpp"
#include "base/owner_only.hpp"

// The encrypted secret file; its format is described in docs/secret-file.md.
namespace tw {

// The labels in front of the machine value in the machine identity. They
// are part of every key ever derived: changing one makes every existing
// secret file unreadable.
inline constexpr std::string_view kMachineIdLabel = "tarnwick-mid-1:";
inline constexpr std::string_view kHostNameLabel = "tarnwick-hostname-1:";
static_assert(kMachineIdLabel.size() == 15 && kMachineIdLabel.back() == ':');
static_assert(kHostNameLabel.size() == 20 && kHostNameLabel.back() == ':');

// The machine-id files, in the order they are tried. On Windows the rooted
// paths name the root of the current drive and normally do not exist.
inline constexpr std::array<std::string_view, 2> kMachineIdFiles = {"/etc/machine-id",
                                                                    "/var/lib/dbus/machine-id"};

// Key derivation: scrypt N = 2^15, r = 8, p = 1, 32-byte key, 16-byte salt.
inline constexpr std::uint64_t kScryptN = 32768;
inline constexpr unsigned long kScryptP = 1;
inline constexpr std::size_t kSaltSize = 16;
inline constexpr std::int64_t kEnvelopeVersion = 1;

// What the secret file holds, its texts in standard base64.
struct envelope {
  std::int64_t V = 0;
  std::string Salt;
  std::string Nonce;
  std::string CT;
};

// The machine identity: the machine-ID label and the trimmed content of the
// first machine-id file that is readable and not blank, else the host-name
// label and the host name (the label alone when the host name cannot be
// read).
std::string machineID();
// The same from the given sources, for tests.
std::string machineIDFrom(std::span<const std::string_view> idFiles,
                          const std::function<Result<std::string>()>& hostName);

// The 32-byte AES key for the machine identity and salt.
Result<std::string> deriveKey(std::string_view identity, std::string_view salt);

// Seals plaintext with a fresh salt and nonce.
Result<envelope> encryptEnvelope(std::string_view identity, std::string_view plaintext);

// Decodes salt, nonce and ct in that order (the first decoding error is
// returned), derives the key and opens ct. V is not examined.
Result<std::string> decryptEnvelope(std::string_view identity, const envelope& env);

// Compact JSON, keys v, salt, nonce, ct, no line end.
std::string encodeEnvelope(const envelope& env);
// Unknown keys are ignored and missing ones stay empty; a value of the wrong
// type or text that is not a JSON object fails.
Result<envelope> parseEnvelope(std::string_view text);

// The refresh token in the encrypted file at path. Each call holds the
// store's own lock from start to end; writes to one path from any stores of
// this process are also serialised, since they share the temporary file.
class fileStore final : public SecretStore {
 public:
  using IdentityFn = std::function<std::string()>;
  using SecureFn = std::function<Error(std::string_view, Inheritance)>;

  // identity and secure are seams for tests; the product uses the machine
  // identity and the owner-only access list.
  explicit fileStore(std::string path, IdentityFn identity = machineID,
                     SecureFn secure = applyOwnerOnlyDACL);

  // Absent file: an empty token and no error, and nothing is created.
  Result<std::string> GetRefresh() override;
  // Writes path + ".tmp" (created afresh, owner-only from the start),
  // secures it and renames it over path. A missing folder is created first;
  // the folder is secured as a whole only when this write created it or it
  // is the agent's data folder, since any other folder is not the agent's
  // to lock down.
  Error SetRefresh(std::string_view token) override;

  const std::string& filePath() const noexcept { return path; }

 private:
  const std::string path;
  const IdentityFn identity;
  const SecureFn secure;
  std::mutex mu;
  std::shared_ptr<std::mutex> pathWriteLock;
};

}  // namespace tw
