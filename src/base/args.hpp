#pragma once

#include <string>
#include <vector>

namespace tw {

// The process's command-line arguments in UTF-8, the program name first. On
// Windows they are read from the wide command line, not the ANSI argv.
std::vector<std::string> commandLineArgs(int argc, char** argv);

}  // namespace tw
