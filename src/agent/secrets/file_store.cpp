#include "agent/secrets/file_store.hpp"

#include <map>

#include "agent/core/paths.hpp"
#include "base/base64.hpp"
#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/random.hpp"
#include "base/text.hpp"

namespace tw {

namespace {

// One lock per secret path for the writers of this process. Two stores for
// one path (the token manager's and an enrollment's) share the temporary
// file: unserialised, one could rename the other's half-written file into
// place, and report success for a token that is then lost.
std::shared_ptr<std::mutex> writeLockFor(const std::string& path) {
  static std::mutex registryMu;
  static std::map<std::string, std::weak_ptr<std::mutex>> registry;
  std::lock_guard lock(registryMu);
  std::erase_if(registry, [](const auto& entry) { return entry.second.expired(); });
  std::weak_ptr<std::mutex>& slot = registry[path];
  std::shared_ptr<std::mutex> m = slot.lock();
  if (!m) {
    m = std::make_shared<std::mutex>();
    slot = m;
  }
  return m;
}

// The agent's data folder, however the two paths spell it.
bool isDataDir(const std::string& dir) {
  auto a = absPath(dir);
  auto b = absPath(dataDir());
  return a && b && *a == *b;
}

}  // namespace

std::string machineIDFrom(std::span<const std::string_view> idFiles,
                          const std::function<Result<std::string>()>& hostName) {
  for (std::string_view file : idFiles) {
    auto content = readFile(file);
    if (!content) continue;
    std::string_view id = trimSpace(*content);
    if (!id.empty()) return std::string(kMachineIdLabel) + std::string(id);
  }
  std::string out(kHostNameLabel);
  if (auto host = hostName()) out += *host;
  return out;
}

std::string machineID() { return machineIDFrom(kMachineIdFiles, tw::hostName); }

Result<std::string> deriveKey(std::string_view identity, std::string_view salt) {
  return scrypt(identity, salt, kScryptN, kScryptP, kAes256KeySize);
}

Result<envelope> encryptEnvelope(std::string_view identity, std::string_view plaintext) {
  auto salt = randomBytes(kSaltSize);
  if (!salt) return Unexpected(salt.error());
  auto key = deriveKey(identity, *salt);
  if (!key) return Unexpected(key.error());
  auto nonce = randomBytes(kGcmNonceSize);
  if (!nonce) return Unexpected(nonce.error());
  auto sealed = aesGcmSeal(*key, *nonce, plaintext);
  if (!sealed) return Unexpected(sealed.error());
  return envelope{kEnvelopeVersion, base64Encode(*salt), base64Encode(*nonce),
                  base64Encode(*sealed)};
}

Result<std::string> decryptEnvelope(std::string_view identity, const envelope& env) {
  auto salt = base64Decode(env.Salt);
  if (!salt) return Unexpected(salt.error());
  auto nonce = base64Decode(env.Nonce);
  if (!nonce) return Unexpected(nonce.error());
  auto sealed = base64Decode(env.CT);
  if (!sealed) return Unexpected(sealed.error());
  auto key = deriveKey(identity, *salt);
  if (!key) return Unexpected(key.error());
  return aesGcmOpen(*key, *nonce, *sealed);
}

std::string encodeEnvelope(const envelope& env) {
  std::string out;
  json::Writer w(out);
  w.beginObject()
      .key("v")
      .integer(env.V)
      .key("salt")
      .string(env.Salt)
      .key("nonce")
      .string(env.Nonce)
      .key("ct")
      .string(env.CT)
      .endObject();
  return out;
}

Result<envelope> parseEnvelope(std::string_view text) {
  envelope env;
  Error err = json::decodeObject(text, [&](std::string_view key, const json::Raw& value) {
    if (key == "v") return json::decode(value, env.V);
    if (key == "salt") return json::decode(value, env.Salt);
    if (key == "nonce") return json::decode(value, env.Nonce);
    if (key == "ct") return json::decode(value, env.CT);
    return Error();
  });
  if (err) return Unexpected(err);
  return env;
}

fileStore::fileStore(std::string p, IdentityFn identityFn, SecureFn secureFn)
    : path(std::move(p)),
      identity(std::move(identityFn)),
      secure(std::move(secureFn)),
      pathWriteLock(writeLockFor(path)) {}

Result<std::string> fileStore::GetRefresh() {
  std::lock_guard lock(mu);
  auto data = readFile(path);
  if (!data) {
    if (isNotExist(data.error())) return std::string();
    return Unexpected(data.error());
  }
  auto env = parseEnvelope(*data);
  if (!env) return Unexpected(env.error());
  return decryptEnvelope(identity(), *env);
}

Error fileStore::SetRefresh(std::string_view token) {
  std::lock_guard lock(mu);
  std::lock_guard writeLock(*pathWriteLock);

  // The folder is locked down as a whole only when it is the agent's own:
  // made by this write, or the data folder. Anyone else's folder (a shared
  // one such as /tmp or C:\ProgramData, a drive root, the working folder)
  // keeps its access list, and only the file is secured.
  // Resolved first, so that ".." over a missing folder never creates it.
  auto dir = absPath(dirName(path));
  if (!dir) return dir.error();
  auto created = createDirs(*dir, 0700);
  if (!created) return created.error();
  if (*created || isDataDir(*dir)) {
    if (Error e = secure(*dir, Inheritance::subContainersAndObjects)) return e;
  }

  auto env = encryptEnvelope(identity(), token);
  if (!env) return env.error();
  const std::string data = encodeEnvelope(*env);

  // A ".tmp" left by a failed write, or planted as a link, goes first: the
  // new one is created afresh and never through a link. Whatever cannot be
  // removed makes the creation fail, with the clearer error.
  const std::string tmp = path + ".tmp";
  (void)removeFile(tmp);
  if (Error e = writeOwnerOnlyFile(tmp, data)) return e;
  if (Error e = secure(tmp, Inheritance::none)) {
    (void)removeFile(tmp);
    return e;
  }
  return renameReplace(tmp, path);
}

}  // namespace tw
