/*
 * Describes the running system as the distribution's name from os-release followed by what uname
 * reports, and leaves the distribution out when none is found.
 */
#include <sys/utsname.h>

#include <fstream>
#include <string>

#include "agent/diag/os_info.hpp"

namespace tw {

namespace {

// PRETTY_NAME of os-release, without its quotes.
std::string distribution() {
  // The second path is read when the first cannot be opened or has no PRETTY_NAME line.
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
      std::string value = line.substr(12);
      // The size test comes first because front() on an empty string is undefined.
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'')) {
        value = value.substr(1, value.size() - 2);
      }
      return value;
    }
  }
  return {};
}

}  // namespace

std::string osDescription() {
  utsname u{};
  std::string kernel = uname(&u) == 0 ? std::string(u.sysname) + " " + u.release + " " + u.machine
                                      : std::string("unknown kernel");
  std::string distro = distribution();
  return distro.empty() ? kernel : distro + ", " + kernel;
}

}  // namespace tw
