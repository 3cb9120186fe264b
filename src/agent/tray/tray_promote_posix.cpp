/*
 * Fails every pass, so promoteTrayIcon stops after its first attempt.
 */
#include "agent/tray/tray_promote.hpp"

namespace tw {

Result<bool> setIconPromoted(std::string_view) {
  return Unexpected(Error("not supported on this platform"));
}

}  // namespace tw
