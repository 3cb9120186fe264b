#include <windows.h>
#include <wincrypt.h>

#include "base/syserror_windows.hpp"
#include "net/rootstore_windows.hpp"

namespace tw::net {

Result<std::shared_ptr<const RootStore>> loadSystemRoots() {
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (!store) return Unexpected(wrap("open system root store", lastWin32Error()));
  CertCloseStore(store, 0);
  auto roots = std::make_shared<RootStore>();
  roots->system = true;
  return std::shared_ptr<const RootStore>(roots);
}

Result<std::shared_ptr<const RootStore>> rootStoreFromPem(std::string_view pem) {
  if (pem.find("-----BEGIN CERTIFICATE-----") == std::string_view::npos) {
    return Unexpected(Error("no PEM certificate found"));
  }
  auto roots = std::make_shared<RootStore>();
  roots->pem = std::string(pem);
  return std::shared_ptr<const RootStore>(roots);
}

}  // namespace tw::net
