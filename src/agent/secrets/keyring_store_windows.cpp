#include "agent/secrets/keyring_store.hpp"

// wincred.h uses the types of windows.h.
// clang-format off
#include <windows.h>
#include <wincred.h>
// clang-format on

#include <memory>

#include "agent/core/identity.hpp"
#include "base/syserror_windows.hpp"
#include "base/utf_windows.hpp"

namespace tw {

namespace {

constexpr std::string_view kProbeValue = "ok";

struct CredFreer {
  void operator()(CREDENTIALW* c) const { CredFree(c); }
};
using Credential = std::unique_ptr<CREDENTIALW, CredFreer>;

std::wstring targetName(std::string_view key) {
  std::string target(identity::kCredentialService);
  target.append(":").append(key);
  return toWide(target);
}

Error writeCredential(std::string_view key, std::string_view blob) {
  std::wstring target = targetName(key);
  std::wstring user = toWide(key);
  CREDENTIALW cred{};
  cred.Flags = 0;
  cred.Type = CRED_TYPE_GENERIC;
  cred.TargetName = target.data();
  // The bytes as they are, no UTF-16 and no terminator.
  cred.CredentialBlobSize = static_cast<DWORD>(blob.size());
  cred.CredentialBlob =
      blob.empty() ? nullptr : reinterpret_cast<LPBYTE>(const_cast<char*>(blob.data()));
  cred.Persist = CRED_PERSIST_LOCAL_MACHINE;
  cred.UserName = user.data();
  if (!CredWriteW(&cred, 0)) return lastWin32Error();
  return {};
}

// The credential, or null with no error when there is none.
Result<Credential> readCredential(std::string_view key) {
  CREDENTIALW* raw = nullptr;
  if (!CredReadW(targetName(key).c_str(), CRED_TYPE_GENERIC, 0, &raw)) {
    DWORD code = GetLastError();
    if (code == ERROR_NOT_FOUND) return Credential();
    return Unexpected(win32Error(code));
  }
  return Credential(raw);
}

std::string_view blobOf(const CREDENTIALW& cred) {
  if (!cred.CredentialBlob) return {};
  return {reinterpret_cast<const char*>(cred.CredentialBlob), cred.CredentialBlobSize};
}

}  // namespace

Result<std::string> keyringStore::GetRefresh() {
  auto cred = readCredential(key);
  if (!cred) return Unexpected(cred.error());
  if (!*cred) return std::string();
  return std::string(blobOf(**cred));
}

Error keyringStore::SetRefresh(std::string_view token) {
  if (token.size() > kMaxCredentialBlob) return errDataTooBig;
  return writeCredential(key, token);
}

bool keyringUsable(std::string_view key) {
  std::string probe(key);
  probe.append(kProbeSuffix);
  if (writeCredential(probe, kProbeValue)) return false;
  auto cred = readCredential(probe);
  const bool usable = cred && *cred && blobOf(**cred) == kProbeValue;
  // A failed delete changes nothing in the answer; the next probe
  // overwrites and deletes a leftover.
  CredDeleteW(targetName(probe).c_str(), CRED_TYPE_GENERIC, 0);
  return usable;
}

}  // namespace tw
