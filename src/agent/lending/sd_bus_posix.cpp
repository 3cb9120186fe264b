#include "agent/lending/internal/sd_bus_posix.hpp"

#include <dlfcn.h>

#include <string>

namespace tw {

namespace {

template <class F>
bool bind(void* lib, F& fn, const char* name) {
  fn = reinterpret_cast<F>(dlsym(lib, name));
  return fn != nullptr;
}

Result<const SdBus*> load() {
  static SdBus bus;
  void* lib = dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
  if (!lib) return Unexpected(Error(dlerror()));
  bus.library = lib;
  bool ok = bind(lib, bus.openSystem, "sd_bus_open_system") &&
            bind(lib, bus.busNew, "sd_bus_new") &&
            bind(lib, bus.setAddress, "sd_bus_set_address") &&
            bind(lib, bus.setBusClient, "sd_bus_set_bus_client") &&
            bind(lib, bus.start, "sd_bus_start") &&
            bind(lib, bus.flushCloseUnref, "sd_bus_flush_close_unref") &&
            bind(lib, bus.callMethod, "sd_bus_call_method") &&
            bind(lib, bus.messageRead, "sd_bus_message_read") &&
            bind(lib, bus.messageUnref, "sd_bus_message_unref") &&
            bind(lib, bus.errorFree, "sd_bus_error_free") &&
            bind(lib, bus.errorHasName, "sd_bus_error_has_name");
  if (!ok) return Unexpected(Error("libsystemd.so.0 lacks the sd-bus functions the agent calls"));
  bind(lib, bus.setMethodCallTimeout, "sd_bus_set_method_call_timeout");
  return &bus;
}

}  // namespace

Result<const SdBus*> loadSdBus() {
  static const Result<const SdBus*> loaded = load();
  return loaded;
}

}  // namespace tw
