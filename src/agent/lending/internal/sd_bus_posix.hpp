#pragma once

#include <cstdint>

#include "base/error.hpp"

// The part of libsystemd's sd-bus interface the agent calls, declared from
// its manual pages. The library is loaded at run time rather than linked:
// the agent then starts, and runs without keeping the machine awake, where
// it is missing (a container, a system without systemd), and the package's
// dependencies stay as they are.
extern "C" {
struct sd_bus;
struct sd_bus_message;
struct sd_bus_error {
  const char* name;
  const char* message;
  int _need_free;
};
}

namespace tw {

struct SdBus {
  void* library = nullptr;  // for dlsym, never closed
  int (*openSystem)(sd_bus** bus) = nullptr;
  int (*busNew)(sd_bus** bus) = nullptr;
  int (*setAddress)(sd_bus* bus, const char* address) = nullptr;
  int (*setBusClient)(sd_bus* bus, int b) = nullptr;
  int (*start)(sd_bus* bus) = nullptr;
  sd_bus* (*flushCloseUnref)(sd_bus* bus) = nullptr;
  int (*callMethod)(sd_bus* bus, const char* destination, const char* path, const char* interface,
                    const char* member, sd_bus_error* error, sd_bus_message** reply,
                    const char* types, ...) = nullptr;
  int (*messageRead)(sd_bus_message* m, const char* types, ...) = nullptr;
  sd_bus_message* (*messageUnref)(sd_bus_message* m) = nullptr;
  void (*errorFree)(sd_bus_error* e) = nullptr;
  int (*errorHasName)(const sd_bus_error* e, const char* name) = nullptr;
  // Present since systemd 240; without it calls wait the library's 25 s.
  int (*setMethodCallTimeout)(sd_bus* bus, std::uint64_t usec) = nullptr;
};

// libsystemd.so.0's functions, loaded at the first call and kept for the
// process's life (the library is not made to be unloaded); an error when
// the library is missing or lacks one of them.
Result<const SdBus*> loadSdBus();

}  // namespace tw
