// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include "base/handle_windows.hpp"
#include "base/syserror_windows.hpp"
#include "base/utf_windows.hpp"
#include "support/pipe_dacl.hpp"

namespace tw::testing {

Result<std::string> pipeDaclSDDL(std::string_view name) {
  UniqueHandle pipe(CreateFileW(toWide(name).c_str(), READ_CONTROL, 0, nullptr, OPEN_EXISTING,
                                SECURITY_SQOS_PRESENT | SECURITY_ANONYMOUS, nullptr));
  if (!pipe) return Unexpected(wrap("open", lastWin32Error()));
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = GetSecurityInfo(pipe.get(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                             nullptr, nullptr, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return Unexpected(wrap("GetSecurityInfo", win32Error(rc)));
  LocalPtr<void> ownedSd(sd);
  wchar_t* text = nullptr;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(
          sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
    return Unexpected(
        wrap("ConvertSecurityDescriptorToStringSecurityDescriptor", lastWin32Error()));
  }
  LocalPtr<wchar_t> ownedText(text);
  return toUtf8(text);
}

}  // namespace tw::testing
