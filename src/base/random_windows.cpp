#include "base/random.hpp"

// bcrypt.h uses the types of windows.h.
// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <algorithm>
#include <climits>
#include <cstdio>

namespace tw {

Result<std::string> randomBytes(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t done = 0; done < n;) {
    const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(n - done, ULONG_MAX));
    NTSTATUS status = BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data() + done), chunk,
                                      BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) {
      // An NTSTATUS, not a Win32 code: FormatMessageW has no text for it.
      char code[16];
      std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(status));
      return Unexpected(Error(std::string("BCryptGenRandom failed with status ") + code));
    }
    done += chunk;
  }
  return out;
}

}  // namespace tw
