// The unit's header first, to show that it compiles on its own.
// clang-format off
#include "agent/secrets/keyring_store.hpp"
#include "agent/secrets/selection.hpp"
// clang-format on

#include <gtest/gtest.h>

#include "agent/secrets/file_store.hpp"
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
  const std::string backend = "";
  auto store = newSecretStore("agent-1", "/nonexistent/secret.json", backend);
  EXPECT_NE(dynamic_cast<fileStore*>(store.get()), nullptr);
}

}  // namespace
}  // namespace tw
