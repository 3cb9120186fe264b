// The Linux service's settings file as a console diagnosis reads it.

#include <gtest/gtest.h>
#include <unistd.h>

#include "agent/core/identity.hpp"
#include "agent/service/service_settings.hpp"
#include "base/fs.hpp"
#include "support/temp_dir.hpp"

namespace tw {
namespace {

TEST(ServiceSettings, TheFileAsSystemdReadsIt) {
  EXPECT_EQ(serviceSettingsPlace(), "/etc/tarnwick/agent.env");
  testing::TempDir dir;
  const std::string path = dir.join("agent.env");
  ASSERT_FALSE(
      writeNewFile(path, "# settings\nTW_BROKER_URL = \"wss://b.example/agent\"\nbad\n", 0600));
  auto got = readServiceSettings(path);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->values, (EnvValues{{"TW_BROKER_URL", "wss://b.example/agent"}}));
  EXPECT_EQ(got->whose, "the service's (" + path + ")");
  EXPECT_EQ(got->problems, std::vector<std::string>{path + ", line 3: set aside: no \"=\" in it"});
}

// The unit names the file as optional: without it the service runs on the
// defaults, and a console that asked for its settings checks those.
TEST(ServiceSettings, NoFileMeansTheDefaults) {
  testing::TempDir dir;
  const std::string path = dir.join("absent.env");
  auto got = readServiceSettings(path);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->values.empty());
  EXPECT_EQ(got->whose, "the service's (" + path + " does not exist: the built-in defaults)");
  EXPECT_FALSE(serviceSettingsByDefault(path));
}

// A folder where the file should be cannot be read, by root either.
TEST(ServiceSettings, AFileThatCannotBeReadIsAnError) {
  testing::TempDir dir;
  auto got = readServiceSettings(dir.path());
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find(dir.path()), std::string::npos) << got.error().message();
}

// Only root checks the service's settings without being asked, and only
// when they exist.
TEST(ServiceSettings, RootChecksTheServicesWhenTheFileExists) {
  testing::TempDir dir;
  const std::string path = dir.join("agent.env");
  ASSERT_FALSE(writeNewFile(path, "TW_GPU=x\n", 0600));
  EXPECT_EQ(serviceSettingsByDefault(path), geteuid() == 0);
  EXPECT_FALSE(serviceSettingsByDefault(dir.join("absent.env")));
}

}  // namespace
}  // namespace tw
