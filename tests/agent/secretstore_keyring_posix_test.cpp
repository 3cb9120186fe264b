// The unit's header first, to show that it compiles on its own.
// clang-format off
#include "agent/secretstore_keyring.hpp"
// clang-format on

#include <gtest/gtest.h>

#include "agent/secretstore_file.hpp"
#include "support/env_guard.hpp"

namespace tw {
namespace {

TEST(KeyringPosix, NoCredentialStoreHere) {
  EXPECT_FALSE(keyringUsable("agent-1"));
  keyringStore store("agent-1");
  auto got = store.GetRefresh();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "credential store: not supported on this platform");
  EXPECT_EQ(store.SetRefresh("fake-refresh-token").message(),
            "credential store: not supported on this platform");
}

TEST(KeyringPosix, AutomaticChoiceFallsBackToTheFile) {
  testing::EnvGuard env{{"TW_SECRET_BACKEND", std::nullopt}};
  auto store = newSecretStore("agent-1", "/nonexistent/secret.json");
  EXPECT_NE(dynamic_cast<fileStore*>(store.get()), nullptr);
}

}  // namespace
}  // namespace tw
