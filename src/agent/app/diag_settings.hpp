#pragma once

#include <string>
#include <vector>

#include "agent/diag/diag.hpp"
#include "base/error.hpp"

namespace tw {

// What follows -diag on the command line.
struct DiagArgs {
  // --service: the service's settings or an error, never this console's.
  bool service = false;
  // --service-settings=<place>, for tests: where the service's settings
  // are instead of the installed service's place (a file on Linux, a
  // service's name on Windows); implies --service. Not shown by -help.
  std::string place;
  // The report folder; empty: a new one in the temporary folder.
  std::string folder;
};

// args: what follows -diag. An unknown option or a second folder is an
// error.
Result<DiagArgs> parseDiagArgs(const std::vector<std::string>& args);

// The settings the diagnosis checks: the installed service's where they
// are asked for or found (see serviceSettingsByDefault), else this
// console's, with a sentence that says whose. Fails only when the
// service's were asked for and cannot be read.
Result<DiagSettings> diagSettings(const DiagArgs& args);

}  // namespace tw
