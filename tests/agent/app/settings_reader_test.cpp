#include "agent/app/settings_reader.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "agent/control/ipc.hpp"
#include "agent/core/paths.hpp"
#include "agent/relay/config.hpp"
#include "support/env_guard.hpp"

namespace tw {
namespace {

using testing::EnvGuard;

TEST(Config, DefaultsWhenUnsetOrEmpty) {
  for (std::optional<std::string> value :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    EnvGuard env{{"TW_BROKER_URL", value},
                 {"TW_AGENT_ID", value},
                 {"TW_GPU", value},
                 {"TW_ACCESS_TOKEN", value}};
    auto cfg = loadConfig(readSettings(), nullptr);
    EXPECT_EQ(cfg->BrokerURL, kDefaultBrokerURL);
    EXPECT_EQ(std::string(kDefaultBrokerURL).rfind("wss://", 0), 0u);
    EXPECT_TRUE(std::string(kDefaultBrokerURL).ends_with("/agent"));
    EXPECT_EQ(cfg->AgentID, "00000000-0000-0000-0000-000000000000");
    EXPECT_EQ(cfg->GPUName, "unknown");
    EXPECT_EQ(cfg->VRAMMb, 0);
    EXPECT_EQ(cfg->MaxConcurrency, 1);
    EXPECT_EQ(cfg->Token(), "");
    EXPECT_EQ(cfg->TokenMgr, nullptr);
  }
}

TEST(Config, ValuesAreTakenAsTheyAre) {
  EnvGuard env{{"TW_BROKER_URL", " not a url "},
               {"TW_AGENT_ID", "machine-7"},
               {"TW_GPU", "RTX 4090 \xe2\x80\x94 24 GB"},
               {"TW_ACCESS_TOKEN", "tok"}};
  auto cfg = loadConfig(readSettings(), nullptr);
  EXPECT_EQ(cfg->BrokerURL, " not a url ");
  EXPECT_EQ(cfg->AgentID, "machine-7");
  EXPECT_EQ(cfg->GPUName, "RTX 4090 \xe2\x80\x94 24 GB");
  EXPECT_EQ(cfg->Token(), "tok");
}

TEST(Config, TokenSetOnOneTaskIsSeenOnAnother) {
  auto cfg = loadConfig(Settings{}, nullptr);
  std::jthread writer([&] {
    for (int i = 0; i < 1000; ++i) cfg->SetToken(i % 2 ? "aaaaaaaaaaaaaaaa" : "bbbbbbbbbbbbbbbb");
    cfg->SetToken("final");
  });
  for (int i = 0; i < 1000; ++i) {
    std::string t = cfg->Token();
    EXPECT_TRUE(t.empty() || t == "aaaaaaaaaaaaaaaa" || t == "bbbbbbbbbbbbbbbb" || t == "final");
  }
  writer.join();
  EXPECT_EQ(cfg->Token(), "final");
}

TEST(Config, NotEnrolledIsFoundByIdentityThroughWrapping) {
  EXPECT_EQ(errNotEnrolled.message(), "not enrolled: no refresh token");
  EXPECT_TRUE(is(wrap("access", wrap("refresh", errNotEnrolled)), errNotEnrolled));
  EXPECT_FALSE(is(Error("not enrolled: no refresh token"), errNotEnrolled));
}

// The settings the other subsystems take: each variable, unset, empty or
// set; an empty value counts as unset and a value is taken as it is.
TEST(Settings, EachVariableOrItsDefault) {
  struct Case {
    const char* variable;
    std::string Settings::*field;
    std::string fallback;
  };
  const std::vector<Case> cases = {
      {"TW_AUTH_URL", &Settings::AuthURL, kDefaultAuthURL},
      {"TW_SECRET_FILE", &Settings::SecretFile, dataPath("secret.json")},
      {"TW_SECRET_BACKEND", &Settings::SecretBackend, ""},
      {"TW_UPDATE_URL", &Settings::UpdateURL, ""},
      {"TW_UPDATE_STAGE_DIR", &Settings::UpdateStageDir, dataPath("staged")},
      // Ollama's own variable: its value is read by ollamaBaseFor.
      {"OLLAMA_HOST", &Settings::OllamaHost, ""},
  };
  for (const Case& c : cases) {
    {
      EnvGuard env{{c.variable, std::nullopt}};
      EXPECT_EQ(readSettings().*c.field, c.fallback) << c.variable;
    }
    {
      EnvGuard env{{c.variable, ""}};
      EXPECT_EQ(readSettings().*c.field, c.fallback) << c.variable;
    }
    {
      EnvGuard env{{c.variable, " /srv/tw value "}};
      EXPECT_EQ(readSettings().*c.field, " /srv/tw value ") << c.variable;
    }
  }
}

TEST(Settings, NumbersAreWholeOrSetAsideWithAWarning) {
  struct Case {
    std::optional<std::string> vram, resumeAfter;
    std::optional<std::int64_t> wantVram;
    std::int64_t wantResumeAfter;
    std::size_t warnings;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, std::nullopt, 60, 0},
      {"", "", std::nullopt, 60, 0},
      {"24576", "90", 24576, 90, 0},
      {"0", "0", 0, 0, 0},
      {"24 GB", "1m", std::nullopt, 60, 2},
      {"-1", "-5", std::nullopt, 60, 2},
      {" 8192", "86401", std::nullopt, 60, 2},
      {"99999999999999999999", "86400", std::nullopt, 86400, 1},
  };
  for (const Case& c : cases) {
    EnvGuard env{{"TW_VRAM_MB", c.vram}, {"TW_RESUME_AFTER", c.resumeAfter}};
    Settings s = readSettings();
    EXPECT_EQ(s.VRAMMb, c.wantVram) << c.vram.value_or("unset");
    EXPECT_EQ(s.ResumeAfter.count(), c.wantResumeAfter) << c.resumeAfter.value_or("unset");
    EXPECT_EQ(s.Warnings.size(), c.warnings)
        << c.vram.value_or("") << " " << c.resumeAfter.value_or("");
  }
  EnvGuard env{{"TW_VRAM_MB", "lots"}, {"TW_RESUME_AFTER", std::nullopt}};
  EXPECT_EQ(readSettings().Warnings,
            std::vector<std::string>{
                "TW_VRAM_MB: not a whole number of MiB: \"lots\" (the detected memory is used)"});
}

TEST(Settings, TheLogSizeForTestsIsAWholeNumberAboveZero) {
  struct Case {
    std::optional<std::string> value;
    std::uint64_t want;
    bool warned;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 10 * 1024 * 1024, false},
      {"", 10 * 1024 * 1024, false},
      {"4096", 4096, false},
      {"0", 10 * 1024 * 1024, true},
      {"4k", 10 * 1024 * 1024, true},
      {"-1", 10 * 1024 * 1024, true},
  };
  for (const Case& c : cases) {
    EnvGuard env{{"TW_LOG_MAX_BYTES", c.value}};
    Settings s = readSettings();
    EXPECT_EQ(s.LogMaxBytes, c.want) << c.value.value_or("unset");
    EXPECT_EQ(s.Warnings.size(), c.warned ? 1u : 0u) << c.value.value_or("unset");
  }
  EnvGuard env{{"TW_LOG_MAX_BYTES", "4k"}};
  EXPECT_EQ(
      readSettings().Warnings,
      std::vector<std::string>{
          "TW_LOG_MAX_BYTES: not a whole number of bytes above 0: \"4k\" (10485760 is used)"});
}

// -help lists what the reader reads: one row per variable, each with a
// meaning and either a default or what happens without one.
TEST(Settings, TheTableHasOneDescribedRowPerVariable) {
  std::set<std::string_view> names;
  for (const SettingInfo& row : settingsTable()) {
    EXPECT_TRUE(names.insert(row.name).second) << row.name << " twice";
    EXPECT_FALSE(row.meaning.empty()) << row.name;
    EXPECT_TRUE(!row.fallback().empty() || !row.whenUnset.empty()) << row.name;
  }
}

// The report shows a value only when its row says it may: a row added
// without saying so fails here, before a secret can reach a report.
TEST(Settings, EveryRowSaysWhetherItIsSecretAndHowItShows) {
  for (const SettingInfo& row : settingsTable()) {
    EXPECT_NE(row.secrecy, Secrecy::unset) << row.name;
    EXPECT_NE(row.show, nullptr) << row.name;
  }
  auto secrecyOf = [](std::string_view name) {
    for (const SettingInfo& row : settingsTable()) {
      if (row.name == name) return row.secrecy;
    }
    return Secrecy::unset;
  };
  EXPECT_EQ(secrecyOf("TW_ACCESS_TOKEN"), Secrecy::secret);
  // Paths of files that hold secrets or certificates are not secrets.
  EXPECT_EQ(secrecyOf("TW_SECRET_FILE"), Secrecy::plain);
  EXPECT_EQ(secrecyOf("TW_CA_FILE"), Secrecy::plain);
}

// Each row shows the value the reader stored: what it read back through
// the row is what the variable said.
TEST(Settings, EachRowShowsWhatItStored) {
  for (const SettingInfo& row : settingsTable()) {
    // A number, since some rows take nothing else; the control socket's
    // row turns its path into the platform's address.
    const bool control = row.name == "TW_CONTROL_SOCKET";
    const std::string given = control ? "/tmp/t.sock" : "4096";
    Settings s;
    row.store(s, given);
    EXPECT_EQ(row.show(s), control ? controlAddressFor(given) : given) << row.name;
    EXPECT_TRUE(s.Warnings.empty()) << row.name;
  }
}

// The service's settings go through the same table as the environment:
// the given values alone count, an empty one is unset, and the checks and
// warnings are the same.
TEST(Settings, ReadFromGivenValuesNotTheEnvironment) {
  EnvGuard env{{"TW_BROKER_URL", "wss://console.example/agent"},
               {"TW_AGENT_ID", "console-id"},
               {"TW_ACCESS_TOKEN", "console-token"},
               {"TW_PAUSE_WHILE", "console.exe"}};
  const EnvValues values = {{"TW_BROKER_URL", "wss://service.example/agent"},
                            {"TW_ACCESS_TOKEN", ""},
                            {"TW_VRAM_MB", "lots"},
                            {"TW_RESUME_AFTER", "90"},
                            {"NOT_A_SETTING", "x"}};
  Settings s = readSettingsFrom(values);
  EXPECT_EQ(s.BrokerURL, "wss://service.example/agent");
  EXPECT_EQ(s.AgentID, kDefaultAgentID) << "not in the values: the default, not the console's";
  EXPECT_EQ(s.AccessToken, "") << "empty counts as unset";
  EXPECT_EQ(s.PauseWhile, "");
  EXPECT_EQ(s.ResumeAfter.count(), 90);
  EXPECT_EQ(s.VRAMMb, std::nullopt);
  EXPECT_EQ(s.SecretFile, dataPath("secret.json"));
  EXPECT_EQ(s.Warnings, std::vector<std::string>{"TW_VRAM_MB: not a whole number of MiB: "
                                                 "\"lots\" (the detected memory is used)"});
  EXPECT_EQ(readSettingsFrom(EnvValues{}).BrokerURL, kDefaultBrokerURL);
}

TEST(Settings, GpuAndProgramsAsGiven) {
  {
    EnvGuard env{{"TW_GPU", std::nullopt}, {"TW_PAUSE_WHILE", std::nullopt}};
    Settings s = readSettings();
    EXPECT_EQ(s.GPUName, "") << "unset: the detected one";
    EXPECT_EQ(s.PauseWhile, "");
  }
  EnvGuard env{{"TW_GPU", "RTX 4090"}, {"TW_PAUSE_WHILE", "game.exe, obs64.exe"}};
  Settings s = readSettings();
  EXPECT_EQ(s.GPUName, "RTX 4090");
  EXPECT_EQ(s.PauseWhile, "game.exe, obs64.exe");
}

TEST(Settings, ControlAddressIsThePlatformsOwn) {
  {
    EnvGuard env{{"TW_CONTROL_SOCKET", std::nullopt}};
    EXPECT_EQ(readSettings().ControlAddress, controlAddressFor(std::nullopt));
  }
  {
    EnvGuard env{{"TW_CONTROL_SOCKET", "/tmp/x/agent.sock"}};
    EXPECT_EQ(readSettings().ControlAddress, controlAddressFor("/tmp/x/agent.sock"));
  }
}

TEST(Settings, ReadAfreshAtEachCall) {
  EnvGuard env{{"TW_AGENT_ID", "first"}};
  Settings before = readSettings();
  env.set("TW_AGENT_ID", "second");
  EXPECT_EQ(before.AgentID, "first");
  EXPECT_EQ(readSettings().AgentID, "second");
}

}  // namespace
}  // namespace tw
