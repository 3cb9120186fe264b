#include "agent/config.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support/env_guard.hpp"

namespace tw {
namespace {

using testing::EnvGuard;

TEST(Config, DefaultsWhenUnsetOrEmpty) {
  for (std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>("")}) {
    EnvGuard env{{"TW_BROKER_URL", value}, {"TW_AGENT_ID", value}, {"TW_GPU", value},
                 {"TW_ACCESS_TOKEN", value}};
    auto cfg = loadConfig();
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
  auto cfg = loadConfig();
  EXPECT_EQ(cfg->BrokerURL, " not a url ");
  EXPECT_EQ(cfg->AgentID, "machine-7");
  EXPECT_EQ(cfg->GPUName, "RTX 4090 \xe2\x80\x94 24 GB");
  EXPECT_EQ(cfg->Token(), "tok");
}

TEST(Config, SystemRootsAreLoaded) {
  auto cfg = loadConfig();
  EXPECT_NE(cfg->RootCAs, nullptr);
}

TEST(Config, TokenSetOnOneTaskIsSeenOnAnother) {
  auto cfg = loadConfig();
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

}  // namespace
}  // namespace tw
