// There is no service control manager to drive here: a Linux agent is
// updated by its package (or by replacing the file and restarting the
// systemd unit), so the applier only says so.
#include "agent/core/logging.hpp"
#include "agent/update/apply.hpp"
#include "base/console.hpp"

namespace tw {

int runApplyUpdate(std::string_view) {
  setLogOutput(stderrWriter());
  logMessage(
      "apply-update: not supported on this platform \xe2\x80\x94 it drives the Windows service; "
      "install the new build with the package manager, or replace the executable and restart the "
      "systemd unit");
  return 1;
}

}  // namespace tw
