#include "agent/tray/systray.hpp"

namespace tw {

// The tray helper belongs to the Windows desktop; Linux machines are run
// headless, by the service alone.
Error systraySupported() { return Error("not supported on this platform"); }

Error runSystray(Systray&, const std::function<void()>&) { return systraySupported(); }

}  // namespace tw
