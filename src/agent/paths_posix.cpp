#include <pwd.h>
#include <unistd.h>

#include "agent/paths.hpp"
#include "base/env.hpp"

namespace tw {

namespace {

std::string homeDir() {
  if (auto home = getEnv("HOME")) return *home;
  // A service manager may start us without HOME.
  if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

}  // namespace

std::string dataDir() {
  // systemd passes the StateDirectory= folders colon-separated.
  if (auto state = getEnv("STATE_DIRECTORY")) {
    std::string first = state->substr(0, state->find(':'));
    if (!first.empty()) return first;
  }
  if (::geteuid() == 0) return "/var/lib/tarnwick";
  if (auto xdg = getEnv("XDG_STATE_HOME"); xdg && xdg->front() == '/') return *xdg + "/tarnwick";
  return homeDir() + "/.local/state/tarnwick";
}

std::string dataPath(std::string_view name) { return dataDir() + "/" + std::string(name); }

}  // namespace tw
