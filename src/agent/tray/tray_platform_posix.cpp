#include "agent/tray/tray_platform.hpp"

namespace tw {

namespace {
Error unsupported() { return Error("not supported on this platform"); }
}  // namespace

Error shellOpen(std::string_view) { return unsupported(); }

Error startPullWindow(const Context&, std::string_view) { return unsupported(); }

void detachFromConsole() {}

// The POSIX build shows no notification icon.
std::string_view trayIconBytes() { return {}; }

}  // namespace tw
