#include "agent/secrets/selection.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "agent/core/logging.hpp"
#include "agent/core/paths.hpp"
#include "agent/secrets/file_store.hpp"
#include "agent/secrets/keyring_store.hpp"
#include "base/console.hpp"

namespace tw {
namespace {

class LogCapture final : public Writer {
 public:
  Error write(std::string_view data) override {
    std::lock_guard lock(mu);
    // Without the time stamp and the line feed.
    std::string line(data.substr(std::min<std::size_t>(21, data.size())));
    if (!line.empty() && line.back() == '\n') line.pop_back();
    lines.push_back(line);
    return {};
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

class SecretStoreSelection : public ::testing::Test {
 protected:
  void SetUp() override { setLogOutput(log); }
  void TearDown() override { setLogOutput(stderrWriter()); }
  std::shared_ptr<LogCapture> log = std::make_shared<LogCapture>();
  const std::string path = "/var/lib/tarnwick-test/secret.json";
};

TEST_F(SecretStoreSelection, FileForcedUsesTheFileAndSaysSo) {
  const std::string backend = "file";
  auto store = newSecretStore("agent-1", path, backend);
  auto* file = dynamic_cast<fileStore*>(store.get());
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->filePath(), path);
  EXPECT_EQ(log->lines,
            std::vector<std::string>{"secret store: encrypted file " + path + " (forced)"});
}

TEST_F(SecretStoreSelection, KeyringForcedUsesTheCredentialStoreUnprobed) {
  const std::string backend = "keyring";
  for (const auto& [given, want] : std::vector<std::pair<std::string, std::string>>{
           {"agent-1", "agent-1"}, {"", "refresh-token"}}) {
    log->lines.clear();
    auto store = newSecretStore(given, path, backend);
    auto* keyring = dynamic_cast<keyringStore*>(store.get());
    ASSERT_NE(keyring, nullptr);
    EXPECT_EQ(keyring->key, want);
    EXPECT_EQ(log->lines, std::vector<std::string>{"secret store: OS keyring (forced)"});
  }
}

// Anything but the two exact words probes, and the answer decides.
TEST_F(SecretStoreSelection, OtherValuesProbeTheCredentialStore) {
  const bool usable = keyringUsable("agent-selection-test");
  for (const std::optional<std::string>& value :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>("File"), std::optional<std::string>("KEYRING"),
        std::optional<std::string>("auto"), std::optional<std::string>(" file")}) {
    const std::string backend = value.value_or("");
    log->lines.clear();
    auto store = newSecretStore("agent-selection-test", path, backend);
    if (usable) {
      EXPECT_NE(dynamic_cast<keyringStore*>(store.get()), nullptr);
      EXPECT_EQ(log->lines, std::vector<std::string>{"secret store: OS keyring"});
    } else {
      auto* file = dynamic_cast<fileStore*>(store.get());
      ASSERT_NE(file, nullptr);
      EXPECT_EQ(file->filePath(), path);
      EXPECT_EQ(log->lines,
                std::vector<std::string>{
                    "secret store: keyring unavailable — using encrypted file " + path});
    }
  }
}

}  // namespace
}  // namespace tw
