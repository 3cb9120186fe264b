#pragma once

// Windows sources and tests only: the entries behind applyOwnerOnlyDACL.

// aclapi.h uses the types of windows.h.
// clang-format off
#include <windows.h>
#include <aclapi.h>
// clang-format on

#include <array>
#include <cstddef>
#include <memory>
#include <vector>

#include "base/handle_windows.hpp"
#include "base/owner_only.hpp"

namespace tw {

// The three grants of an owner-only access list, in this order: the user of
// the process's token, LocalSystem, Administrators. Each entry grants
// GENERIC_ALL to a SID trustee and has inheritance 0; the entries point
// into the SID buffers held here, so the record does not move.
struct OwnerAccess {
  OwnerAccess() = default;
  OwnerAccess(const OwnerAccess&) = delete;
  OwnerAccess& operator=(const OwnerAccess&) = delete;

  std::vector<std::byte> tokenUser;  // a TOKEN_USER with its SID
  alignas(SID) std::array<std::byte, SECURITY_MAX_SID_SIZE> localSystem{};
  alignas(SID) std::array<std::byte, SECURITY_MAX_SID_SIZE> administrators{};
  std::array<EXPLICIT_ACCESS_W, 3> entries{};
};

// Builds the three entries, stopping at the first failure: "current token
// user: ...", "LocalSystem SID: ..." or "Administrators SID: ...", each
// wrapping its cause.
Result<std::unique_ptr<OwnerAccess>> explicitAccessForOwner();

using LocalAcl = LocalPtr<ACL>;

// The access list applyOwnerOnlyDACL puts on a path: the three entries
// with the given inheritance and nothing else merged in. Fails with the
// error of explicitAccessForOwner or "building DACL: " wrapping the cause.
Result<LocalAcl> ownerOnlyAcl(Inheritance inheritance);

}  // namespace tw
