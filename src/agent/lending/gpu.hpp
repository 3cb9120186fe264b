#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

// Which GPU this machine has to lend: its name and its memory, found once at
// start for the log and the broker. Nothing here fails the agent: a machine
// where no GPU is found gets an error value saying why, fit for one log line.
namespace tw {

struct GpuInfo {
  std::string Name;
  std::int64_t VramMb = 0;  // dedicated memory in MiB; 0 when it has none or none is known
};

// The GPU with the most dedicated memory. Windows asks DXGI for its hardware
// adapters; Linux asks NVML (when NVIDIA's driver library is installed),
// then the kernel's DRM devices. The error reads "no GPU found: <why>".
Result<GpuInfo> detectGpu();

// One adapter as DXGI describes it (DXGI_ADAPTER_DESC1).
struct AdapterDesc {
  std::string Name;
  std::uint32_t VendorId = 0;
  std::uint64_t DedicatedBytes = 0;
  std::uint32_t Flags = 0;  // DXGI_ADAPTER_FLAG_*
};

// DXGI_ADAPTER_FLAG_SOFTWARE: a rasterizer on the CPU.
inline constexpr std::uint32_t kAdapterFlagSoftware = 2;
// PCI vendor ids.
inline constexpr std::uint32_t kVendorNvidia = 0x10de;
inline constexpr std::uint32_t kVendorAmd = 0x1002;
inline constexpr std::uint32_t kVendorIntel = 0x8086;
inline constexpr std::uint32_t kVendorMicrosoft = 0x1414;

// Among DXGI's adapters, the hardware one with the most dedicated memory
// (the first of equals, as DXGI lists the primary adapter first). Software
// adapters and Microsoft's own (the Basic Render Driver, the Basic Display
// Adapter of a machine without a GPU driver) are no GPU to lend.
Result<GpuInfo> chooseAdapter(const std::vector<AdapterDesc>& adapters);

// Where the Linux detection looks, so tests can point it at a made-up tree.
struct DrmPaths {
  std::string sysfsClassDrm = "/sys/class/drm";
  // The PCI id database, first one found: hwdata's, then the older place.
  std::vector<std::string> pciIds = {"/usr/share/hwdata/pci.ids", "/usr/share/misc/pci.ids"};
};

// The GPU among the kernel's DRM devices (each cardN whose device is a PCI
// display device of NVIDIA, AMD or Intel): the one with the most memory
// (amdgpu tells it in mem_info_vram_total), where a GPU of unknown memory
// (NVIDIA's driver tells none) still goes before an Intel GPU without
// memory of its own, which counts only when it is all there is. Named from
// the PCI id database when one is installed, else by vendor and ids
// ("NVIDIA GPU 10de:2684").
Result<GpuInfo> detectDrmGpu(const DrmPaths& paths);

// The device's name in a PCI id database's text (pci.ids): the marketing
// name in brackets when the entry has one ("AD102 [GeForce RTX 4090]"
// gives "GeForce RTX 4090"), else the entry's whole name; empty when the
// device is not listed.
std::string pciDeviceName(std::string_view pciIds, std::uint32_t vendor, std::uint32_t device);

}  // namespace tw
