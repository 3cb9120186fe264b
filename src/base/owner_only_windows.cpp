#include "base/internal/owner_only_windows.hpp"

#include <string>

#include "base/fs_windows.hpp"
#include "base/syserror_windows.hpp"
#include "base/utf_windows.hpp"

namespace tw {

namespace {

Error readTokenUser(std::vector<std::byte>& out) {
  UniqueHandle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put())) return lastWin32Error();
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return lastWin32Error();
  // Sized by the system; TOKEN_USER needs pointer alignment, which a fresh
  // allocation of the vector has.
  out.resize(size);
  if (!GetTokenInformation(token.get(), TokenUser, out.data(), size, &size)) {
    return lastWin32Error();
  }
  return {};
}

Error wellKnownSid(WELL_KNOWN_SID_TYPE type, std::array<std::byte, SECURITY_MAX_SID_SIZE>& out) {
  DWORD size = static_cast<DWORD>(out.size());
  if (!CreateWellKnownSid(type, nullptr, out.data(), &size)) return lastWin32Error();
  return {};
}

}  // namespace

Result<std::unique_ptr<OwnerAccess>> explicitAccessForOwner() {
  auto access = std::make_unique<OwnerAccess>();
  if (Error e = readTokenUser(access->tokenUser)) {
    return Unexpected(wrap("current token user", e));
  }
  if (Error e = wellKnownSid(WinLocalSystemSid, access->localSystem)) {
    return Unexpected(wrap("LocalSystem SID", e));
  }
  if (Error e = wellKnownSid(WinBuiltinAdministratorsSid, access->administrators)) {
    return Unexpected(wrap("Administrators SID", e));
  }
  const PSID sids[3] = {
      reinterpret_cast<TOKEN_USER*>(access->tokenUser.data())->User.Sid,
      access->localSystem.data(),
      access->administrators.data(),
  };
  for (std::size_t i = 0; i < 3; ++i) {
    EXPLICIT_ACCESS_W& e = access->entries[i];
    e.grfAccessPermissions = GENERIC_ALL;
    e.grfAccessMode = GRANT_ACCESS;
    e.grfInheritance = NO_INHERITANCE;
    e.Trustee.pMultipleTrustee = nullptr;
    e.Trustee.MultipleTrusteeOperation = NO_MULTIPLE_TRUSTEE;
    e.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    e.Trustee.TrusteeType = TRUSTEE_IS_UNKNOWN;
    e.Trustee.ptstrName = static_cast<LPWSTR>(sids[i]);
  }
  return access;
}

Result<LocalAcl> ownerOnlyAcl(Inheritance inheritance) {
  auto access = explicitAccessForOwner();
  if (!access) return Unexpected(access.error());
  for (EXPLICIT_ACCESS_W& e : (*access)->entries) {
    e.grfInheritance = static_cast<DWORD>(inheritance);
  }
  PACL raw = nullptr;
  DWORD rc = SetEntriesInAclW(static_cast<ULONG>((*access)->entries.size()),
                              (*access)->entries.data(), nullptr, &raw);
  if (rc != ERROR_SUCCESS) return Unexpected(wrap("building DACL", win32Error(rc)));
  return LocalAcl(raw);
}

Error applyOwnerOnlyDACL(std::string_view path, Inheritance inheritance) {
  auto acl = ownerOnlyAcl(inheritance);
  if (!acl) return acl.error();
  // Protected: the parent's entries stop flowing in, so only the three
  // grants remain.
  std::wstring name = toWide(path);
  DWORD rc = SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                   DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                   nullptr, nullptr, acl->get(), nullptr);
  if (rc != ERROR_SUCCESS) return win32Error(rc);
  return {};
}

}  // namespace tw

namespace tw {

Error writeOwnerOnlyFile(std::string_view path, std::string_view data) {
  auto acl = ownerOnlyAcl(Inheritance::none);
  if (!acl) return acl.error();
  SECURITY_DESCRIPTOR sd{};
  if (!InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorDacl(&sd, TRUE, acl->get(), FALSE) ||
      !SetSecurityDescriptorControl(&sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
    return wrap("building security descriptor", lastWin32Error());
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};
  return writeNewFile(path, data, 0600, &sa);
}

}  // namespace tw
