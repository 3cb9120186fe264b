#include "agent/tray/tray_platform.hpp"

namespace tw {

namespace {
Error unsupported() { return Error("not supported on this platform"); }
}  // namespace

Error shellOpen(std::string_view) { return unsupported(); }

Error startPullWindow(const Context&, std::string_view) { return unsupported(); }

// No desktop here on which the owner's games would be in front.
Result<bool> fullScreenAppInFront() { return false; }

void detachFromConsole() {}

// The POSIX build shows no notification icon.
std::string_view trayIconBytes() { return {}; }

}  // namespace tw
