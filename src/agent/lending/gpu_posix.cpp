#include <dlfcn.h>
#include <fmt/format.h>

#include <memory>

#include "agent/lending/gpu.hpp"
#include "base/scope.hpp"

namespace tw {

namespace {

// The part of NVML's C interface this file calls, as NVIDIA documents it.
// The library is loaded at run time: NVIDIA's driver installs it, and a
// machine without that driver must run the same program.
using nvmlReturn_t = int;
constexpr nvmlReturn_t kNvmlSuccess = 0;
struct nvmlDevice_st;
using nvmlDevice_t = nvmlDevice_st*;
struct nvmlMemory_t {
  unsigned long long total;  // bytes
  unsigned long long free;
  unsigned long long used;
};
// NVML_DEVICE_NAME_V2_BUFFER_SIZE: room for any device's name.
constexpr unsigned kNvmlNameSize = 96;

using NvmlInit = nvmlReturn_t (*)();
using NvmlShutdown = nvmlReturn_t (*)();
using NvmlErrorString = const char* (*)(nvmlReturn_t);
using NvmlDeviceGetCount = nvmlReturn_t (*)(unsigned int*);
using NvmlDeviceGetHandleByIndex = nvmlReturn_t (*)(unsigned int, nvmlDevice_t*);
using NvmlDeviceGetName = nvmlReturn_t (*)(nvmlDevice_t, char*, unsigned int);
using NvmlDeviceGetMemoryInfo = nvmlReturn_t (*)(nvmlDevice_t, nvmlMemory_t*);

struct LibraryCloser {
  void operator()(void* lib) const noexcept { dlclose(lib); }
};
using Library = std::unique_ptr<void, LibraryCloser>;

template <class F>
F symbol(void* lib, const char* name) {
  return reinterpret_cast<F>(dlsym(lib, name));
}

// The NVIDIA GPU with the most memory, as NVIDIA's own library tells it.
Result<GpuInfo> nvmlGpu() {
  Library lib(dlopen("libnvidia-ml.so.1", RTLD_NOW | RTLD_LOCAL));
  if (!lib) return Unexpected(Error(dlerror()));
  auto init = symbol<NvmlInit>(lib.get(), "nvmlInit_v2");
  auto shutdown = symbol<NvmlShutdown>(lib.get(), "nvmlShutdown");
  auto errorString = symbol<NvmlErrorString>(lib.get(), "nvmlErrorString");
  auto getCount = symbol<NvmlDeviceGetCount>(lib.get(), "nvmlDeviceGetCount_v2");
  auto getHandle = symbol<NvmlDeviceGetHandleByIndex>(lib.get(), "nvmlDeviceGetHandleByIndex_v2");
  auto getName = symbol<NvmlDeviceGetName>(lib.get(), "nvmlDeviceGetName");
  auto getMemory = symbol<NvmlDeviceGetMemoryInfo>(lib.get(), "nvmlDeviceGetMemoryInfo");
  if (!init || !shutdown || !getCount || !getHandle || !getName || !getMemory) {
    return Unexpected(Error("libnvidia-ml.so.1 lacks the functions of NVML's interface"));
  }
  auto failed = [&](std::string_view call, nvmlReturn_t r) {
    return Unexpected(Error(
        fmt::format("{}: {}", call, errorString ? errorString(r) : fmt::format("error {}", r)),
        ErrorDomain::none, r));
  };

  if (nvmlReturn_t r = init(); r != kNvmlSuccess) return failed("nvmlInit_v2", r);
  ScopeExit done([&] { shutdown(); });
  unsigned int count = 0;
  if (nvmlReturn_t r = getCount(&count); r != kNvmlSuccess) {
    return failed("nvmlDeviceGetCount_v2", r);
  }
  std::optional<GpuInfo> best;
  for (unsigned int i = 0; i < count; ++i) {
    nvmlDevice_t device = nullptr;
    char name[kNvmlNameSize] = {};
    nvmlMemory_t memory{};
    // A GPU that does not answer (lost from the bus, no permission) is
    // passed over; the others may still be lent.
    if (getHandle(i, &device) != kNvmlSuccess ||
        getName(device, name, sizeof name) != kNvmlSuccess ||
        getMemory(device, &memory) != kNvmlSuccess) {
      continue;
    }
    name[sizeof name - 1] = '\0';
    const auto mb = static_cast<std::int64_t>(memory.total / (1024 * 1024));
    if (!best || mb > best->VramMb) best = GpuInfo{.Name = name, .VramMb = mb};
  }
  if (count == 0) return Unexpected(Error("NVML lists no GPU"));
  if (!best) return Unexpected(Error(fmt::format("none of NVML's {} GPUs answers", count)));
  return *best;
}

}  // namespace

Result<GpuInfo> detectGpu() {
  auto nvidia = nvmlGpu();
  if (nvidia) return nvidia;
  auto drm = detectDrmGpu(DrmPaths{});
  if (drm) return drm;
  return Unexpected(
      Error(fmt::format("{} (NVML: {})", drm.error().message(), nvidia.error().message())));
}

}  // namespace tw
