// The Windows root store: the system's chain engine reads it (and the
// roots Windows fetches when its engine asks for them) itself, so the
// store keeps nothing of it, and an idle agent holds no copy.

// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include "base/syserror_windows.hpp"
#include "net/rootstore.hpp"

namespace tw::net {

Result<std::shared_ptr<const RootStore>> loadSystemRoots() {
  // Opened once now so that a machine whose store cannot be read is
  // reported at start rather than as a refused server.
  HCERTSTORE system = CertOpenSystemStoreW(0, L"ROOT");
  if (!system) return Unexpected(wrap("open system root store", lastWin32Error()));
  CertCloseStore(system, 0);
  return std::make_shared<const RootStore>(std::string(), true);
}

}  // namespace tw::net
