#include <windows.h>
// windows.h first: dxgi.h needs its types.
#include <dxgi.h>
#include <fmt/format.h>

#include <memory>
#include <string>
#include <type_traits>

#include "agent/lending/gpu.hpp"
#include "base/syserror_windows.hpp"
#include "base/utf_windows.hpp"

namespace tw {

namespace {

static_assert(kAdapterFlagSoftware == DXGI_ADAPTER_FLAG_SOFTWARE);

// A COM interface pointer, released once.
struct ComReleaser {
  void operator()(IUnknown* p) const noexcept { p->Release(); }
};
template <class T>
using ComPtr = std::unique_ptr<T, ComReleaser>;

// A module loaded at run time: FreeLibrary.
struct ModuleFreer {
  void operator()(HMODULE m) const noexcept { FreeLibrary(m); }
};
using UniqueModule = std::unique_ptr<std::remove_pointer_t<HMODULE>, ModuleFreer>;

using CreateFactoryFn = HRESULT(WINAPI*)(REFIID, void**);

// DXGI's codes have no text in the system's message table.
std::string hresultText(HRESULT hr) {
  static constexpr struct {
    HRESULT code;
    const char* name;
  } kNames[] = {
      {DXGI_ERROR_UNSUPPORTED, "DXGI_ERROR_UNSUPPORTED"},
      {DXGI_ERROR_NOT_CURRENTLY_AVAILABLE, "DXGI_ERROR_NOT_CURRENTLY_AVAILABLE"},
      {DXGI_ERROR_INVALID_CALL, "DXGI_ERROR_INVALID_CALL"},
      {DXGI_ERROR_DEVICE_REMOVED, "DXGI_ERROR_DEVICE_REMOVED"},
  };
  for (const auto& n : kNames) {
    if (n.code == hr) return fmt::format("{} ({:#010x})", n.name, static_cast<unsigned long>(hr));
  }
  return fmt::format("{} ({:#010x})", win32Error(static_cast<unsigned long>(hr)).message(),
                     static_cast<unsigned long>(hr));
}

Error dxgiError(std::string_view what, HRESULT hr) {
  return Error(fmt::format("no GPU found: DXGI {}: {}", what, hresultText(hr)), ErrorDomain::win32,
               static_cast<long>(hr));
}

}  // namespace

Result<GpuInfo> detectGpu() {
  // Loaded here rather than imported: a system without dxgi.dll still runs
  // the agent, and under Wine an import would load its Direct3D layer at
  // every start of the program. Only from the system's folder, since the
  // service runs as LocalSystem.
  UniqueModule dxgi(LoadLibraryExW(L"dxgi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
  if (!dxgi) return Unexpected(wrap("no GPU found: load dxgi.dll", lastWin32Error()));
  // Through void(*)(), the cast GCC takes as deliberate.
  auto createFactory = reinterpret_cast<CreateFactoryFn>(
      reinterpret_cast<void (*)()>(GetProcAddress(dxgi.get(), "CreateDXGIFactory1")));
  if (!createFactory) {
    return Unexpected(wrap("no GPU found: dxgi.dll lacks CreateDXGIFactory1", lastWin32Error()));
  }
  IDXGIFactory1* rawFactory = nullptr;
  HRESULT hr = createFactory(__uuidof(IDXGIFactory1), reinterpret_cast<void**>(&rawFactory));
  if (FAILED(hr)) return Unexpected(dxgiError("CreateDXGIFactory1", hr));
  ComPtr<IDXGIFactory1> factory(rawFactory);

  std::vector<AdapterDesc> adapters;
  for (UINT i = 0;; ++i) {
    IDXGIAdapter1* rawAdapter = nullptr;
    hr = factory->EnumAdapters1(i, &rawAdapter);
    if (hr == DXGI_ERROR_NOT_FOUND) break;
    if (FAILED(hr)) return Unexpected(dxgiError("EnumAdapters1", hr));
    ComPtr<IDXGIAdapter1> adapter(rawAdapter);
    DXGI_ADAPTER_DESC1 desc{};
    hr = adapter->GetDesc1(&desc);
    if (FAILED(hr)) return Unexpected(dxgiError("GetDesc1", hr));
    adapters.push_back({.Name = toUtf8(desc.Description),
                        .VendorId = desc.VendorId,
                        .DedicatedBytes = desc.DedicatedVideoMemory,
                        .Flags = desc.Flags});
  }
  return chooseAdapter(adapters);
}

}  // namespace tw
