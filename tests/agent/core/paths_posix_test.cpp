/*
 * Checks the order in which dataDir picks its folder from the environment, and that dataPath
 * appends a file name to that choice.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "agent/core/paths.hpp"
#include "support/env_guard.hpp"

namespace tw {
namespace {

using testing::EnvGuard;

TEST(DataDirPosix, SystemdThenRootThenTheUsersStateFolder) {
  // The answer depends on the account running the tests: root gets /var/lib/tarnwick whatever
  // XDG_STATE_HOME and HOME say, so the expected values are chosen here. STATE_DIRECTORY comes
  // before both, is used without adding a folder name, and counts as unset when empty.
  const bool root = ::geteuid() == 0;
  struct Case {
    std::optional<std::string> state, xdg, home;
    std::string want;
  };
  const std::string userDefault = root ? "/var/lib/tarnwick" : "/home/u/.local/state/tarnwick";
  const std::string userXdg = root ? "/var/lib/tarnwick" : "/xdg/state/tarnwick";
  const Case cases[] = {
      {"/var/lib/tarnwick-svc", "/xdg/state", "/home/u", "/var/lib/tarnwick-svc"},
      // systemd lists several folders with colons; the first is ours.
      {"/var/lib/a:/var/lib/b", std::nullopt, "/home/u", "/var/lib/a"},
      {"", "/xdg/state", "/home/u", userXdg},
      {std::nullopt, "/xdg/state", "/home/u", userXdg},
      // A relative XDG_STATE_HOME is invalid and ignored.
      {std::nullopt, "relative/state", "/home/u", userDefault},
      {std::nullopt, std::nullopt, "/home/u", userDefault},
  };
  for (const Case& c : cases) {
    EnvGuard env{{"STATE_DIRECTORY", c.state}, {"XDG_STATE_HOME", c.xdg}, {"HOME", c.home}};
    EXPECT_EQ(dataDir(), c.want) << c.state.value_or("-") << " " << c.xdg.value_or("-");
    EXPECT_EQ(dataPath("secret.json"), c.want + "/secret.json");
  }
}

}  // namespace
}  // namespace tw
