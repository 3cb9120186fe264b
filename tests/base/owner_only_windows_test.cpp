#include "base/internal/owner_only_windows.hpp"

#include <gtest/gtest.h>
#include <sddl.h>  // after windows.h

#include <string>
#include <vector>

#include "agent/secrets/file_store.hpp"
#include "base/fs.hpp"
#include "base/syserror_windows.hpp"
#include "base/utf_windows.hpp"
#include "support/temp_dir.hpp"

namespace tw {
namespace {

std::string sidText(PSID sid) {
  wchar_t* raw = nullptr;
  if (!ConvertSidToStringSidW(sid, &raw)) return "<bad sid>";
  LocalPtr<wchar_t> text(raw);
  return toUtf8(text.get());
}

std::string processUserSid() {
  auto access = explicitAccessForOwner();
  if (!access) return "<" + access.error().message() + ">";
  return sidText(reinterpret_cast<TOKEN_USER*>((*access)->tokenUser.data())->User.Sid);
}

struct Ace {
  BYTE type;
  BYTE flags;
  ACCESS_MASK mask;
  std::string sid;
};

struct Dacl {
  bool read = false;
  bool isProtected = false;
  std::vector<Ace> aces;
};

bool readAces(PACL acl, std::vector<Ace>& out) {
  if (!acl) return false;
  for (DWORD i = 0; i < acl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(acl, i, &ace)) return false;
    auto* header = static_cast<ACE_HEADER*>(ace);
    Ace a{header->AceType, header->AceFlags, 0, ""};
    if (header->AceType == ACCESS_ALLOWED_ACE_TYPE) {
      auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
      a.mask = allowed->Mask;
      a.sid = sidText(&allowed->SidStart);
    }
    out.push_back(a);
  }
  return true;
}

Dacl readDacl(const std::string& path) {
  Dacl out;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR raw = nullptr;
  std::wstring name = toWide(path);
  if (GetNamedSecurityInfoW(name.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, &dacl, nullptr, &raw) != ERROR_SUCCESS) {
    return out;
  }
  LocalPtr<void> sd(raw);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!GetSecurityDescriptorControl(sd.get(), &control, &revision)) return out;
  out.isProtected = (control & SE_DACL_PROTECTED) != 0;
  out.read = readAces(dacl, out.aces);
  return out;
}

// Wine (upstream, as Debian ships it) keeps no security descriptor for a
// file: it turns the list it is given into Unix permission bits and makes
// one up from them when asked. Reading back what applyOwnerOnlyDACL stored
// therefore only means something on Windows; under Wine these tests stop
// after the call itself, and OwnerOnlyAcl checks the list that is passed.
bool underWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

constexpr const char* kNoReadback = "Wine stores no access list for files";

// The three grants in order, each full control with the given ACE flags.
void expectOwnerOnly(const Dacl& dacl, BYTE aceFlags, const std::string& what) {
  ASSERT_TRUE(dacl.read) << what;
  const std::vector<std::string> sids = {processUserSid(), "S-1-5-18", "S-1-5-32-544"};
  ASSERT_EQ(dacl.aces.size(), 3u) << what;
  for (std::size_t i = 0; i < 3; ++i) {
    const Ace& a = dacl.aces[i];
    EXPECT_EQ(a.type, ACCESS_ALLOWED_ACE_TYPE) << what << " entry " << i;
    EXPECT_EQ(a.sid, sids[i]) << what << " entry " << i;
    // Windows stores GENERIC_ALL mapped to the file's specific rights.
    EXPECT_EQ(a.mask, static_cast<ACCESS_MASK>(FILE_ALL_ACCESS))
        << what << " entry " << i << " mask " << std::hex << a.mask;
    EXPECT_EQ(a.flags, aceFlags) << what << " entry " << i;
  }
}

TEST(OwnerAccess, ThreeGrantsOfFullControlBySid) {
  auto access = explicitAccessForOwner();
  ASSERT_TRUE(access) << access.error().message();
  const auto& entries = (*access)->entries;
  const std::vector<std::string> sids = {processUserSid(), "S-1-5-18", "S-1-5-32-544"};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const EXPLICIT_ACCESS_W& e = entries[i];
    EXPECT_EQ(e.grfAccessPermissions, static_cast<DWORD>(GENERIC_ALL)) << i;
    EXPECT_EQ(e.grfAccessMode, GRANT_ACCESS) << i;
    EXPECT_EQ(e.grfInheritance, static_cast<DWORD>(NO_INHERITANCE)) << i;
    EXPECT_EQ(e.Trustee.TrusteeForm, TRUSTEE_IS_SID) << i;
    EXPECT_EQ(e.Trustee.TrusteeType, TRUSTEE_IS_UNKNOWN) << i;
    EXPECT_EQ(e.Trustee.MultipleTrusteeOperation, NO_MULTIPLE_TRUSTEE) << i;
    EXPECT_EQ(e.Trustee.pMultipleTrustee, nullptr) << i;
    EXPECT_EQ(sidText(e.Trustee.ptstrName), sids[i]) << i;
  }
}

TEST(OwnerOnlyAcl, HoldsTheThreeGrantsWithTheInheritanceAsked) {
  const std::vector<std::string> sids = {processUserSid(), "S-1-5-18", "S-1-5-32-544"};
  for (auto [inheritance, flags] : {std::pair{Inheritance::none, BYTE{0}},
                                    std::pair{Inheritance::subContainersAndObjects,
                                              BYTE{OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE}}}) {
    auto acl = ownerOnlyAcl(inheritance);
    ASSERT_TRUE(acl) << acl.error().message();
    std::vector<Ace> aces;
    ASSERT_TRUE(readAces(acl->get(), aces));
    ASSERT_EQ(aces.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(aces[i].type, ACCESS_ALLOWED_ACE_TYPE) << i;
      EXPECT_EQ(aces[i].sid, sids[i]) << i;
      EXPECT_EQ(aces[i].mask, static_cast<ACCESS_MASK>(GENERIC_ALL)) << i;
      EXPECT_EQ(aces[i].flags, flags) << i;
    }
  }
}

TEST(OwnerOnlyWindows, FolderGetsProtectedInheritableGrants) {
  testing::TempDir dir;
  const std::string folder = dir.join("secured");
  ASSERT_FALSE(makeDirs(folder, 0700));
  ASSERT_FALSE(applyOwnerOnlyDACL(folder, Inheritance::subContainersAndObjects));
  if (underWine()) GTEST_SKIP() << kNoReadback;
  Dacl dacl = readDacl(folder);
  EXPECT_TRUE(dacl.isProtected);
  expectOwnerOnly(dacl, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, "folder");
  // Again: the same list, not a longer one.
  ASSERT_FALSE(applyOwnerOnlyDACL(folder, Inheritance::subContainersAndObjects));
  expectOwnerOnly(readDacl(folder), OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, "folder again");
}

TEST(OwnerOnlyWindows, FileGetsProtectedPlainGrants) {
  testing::TempDir dir;
  const std::string file = dir.join("f.json");
  ASSERT_TRUE(testing::writeText(file, "{}"));
  ASSERT_FALSE(applyOwnerOnlyDACL(file, Inheritance::none));
  if (underWine()) GTEST_SKIP() << kNoReadback;
  Dacl dacl = readDacl(file);
  EXPECT_TRUE(dacl.isProtected);
  expectOwnerOnly(dacl, 0, "file");
}

// Owner-only from its first moment: the grants come with the creation, not
// after it, so there is no window in which another account could open it.
TEST(OwnerOnlyWindows, OwnerOnlyFileIsBornWithTheGrants) {
  testing::TempDir dir;
  const std::string file = dir.join("born.json");
  ASSERT_FALSE(writeOwnerOnlyFile(file, "{}"));
  EXPECT_EQ(readFile(file).value_or("<error>"), "{}");
  EXPECT_TRUE(writeOwnerOnlyFile(file, "again")) << "an existing file must not be replaced";
  if (underWine()) GTEST_SKIP() << kNoReadback;
  Dacl dacl = readDacl(file);
  EXPECT_TRUE(dacl.isProtected);
  expectOwnerOnly(dacl, 0, "file");
}

TEST(OwnerOnlyWindows, WhatIsCreatedInASecuredFolderInheritsTheGrants) {
  testing::TempDir dir;
  const std::string folder = dir.join("secured");
  ASSERT_FALSE(makeDirs(folder, 0700));
  ASSERT_FALSE(applyOwnerOnlyDACL(folder, Inheritance::subContainersAndObjects));
  if (underWine()) GTEST_SKIP() << kNoReadback;
  const std::string file = folder + "\\later.log";
  ASSERT_TRUE(testing::writeText(file, "x"));
  Dacl dacl = readDacl(file);
  EXPECT_FALSE(dacl.isProtected);
  expectOwnerOnly(dacl, INHERITED_ACE, "file created afterwards");
  const std::string sub = folder + "\\sub";
  ASSERT_FALSE(makeDirs(sub, 0700));
  expectOwnerOnly(readDacl(sub), INHERITED_ACE | OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE,
                  "folder created afterwards");
}

TEST(OwnerOnlyWindows, MissingPathIsTheSystemsFileNotFound) {
  testing::TempDir dir;
  Error err = applyOwnerOnlyDACL(dir.join("missing"), Inheritance::none);
  ASSERT_TRUE(err);
  EXPECT_EQ(codeOf(err, ErrorDomain::win32), ERROR_FILE_NOT_FOUND) << err.message();
  EXPECT_EQ(err.message(), win32Error(ERROR_FILE_NOT_FOUND).message());
  EXPECT_TRUE(isNotExist(err));
}

TEST(FileStoreWindows, WriteLeavesFolderAndFileOwnerOnly) {
  testing::TempDir dir;
  const std::string folder = dir.join("data"), path = dir.join("data\\secret.json");
  fileStore store(path, [] { return std::string("tarnwick-hostname-1:wine-test"); });
  ASSERT_FALSE(store.SetRefresh("fake-refresh-token"));
  EXPECT_EQ(store.GetRefresh().value_or("<error>"), "fake-refresh-token");
  if (underWine()) GTEST_SKIP() << kNoReadback;
  Dacl folderDacl = readDacl(folder);
  EXPECT_TRUE(folderDacl.isProtected);
  expectOwnerOnly(folderDacl, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, "secret folder");
  Dacl fileDacl = readDacl(path);
  EXPECT_TRUE(fileDacl.isProtected);
  expectOwnerOnly(fileDacl, 0, "secret file");
}

}  // namespace
}  // namespace tw
