/*
 * Works out the data folder anew on each call from the environment and the effective user; nothing
 * here creates it.
 */
#include <pwd.h>
#include <unistd.h>

#include "agent/core/identity.hpp"
#include "agent/core/paths.hpp"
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
    // "/a:/b" gives "/a"; without a colon, find returns npos and the whole value is taken.
    std::string first = state->substr(0, state->find(':'));
    if (!first.empty()) return first;
  }
  const std::string name(identity::kPosixDataDirName);
  if (::geteuid() == 0) return "/var/lib/" + name;
  // A relative XDG_STATE_HOME is passed over in favour of the home folder.
  if (auto xdg = getEnv("XDG_STATE_HOME"); xdg && xdg->front() == '/') return *xdg + "/" + name;
  return homeDir() + "/.local/state/" + name;
}

std::string dataPath(std::string_view name) { return dataDir() + "/" + std::string(name); }

}  // namespace tw
