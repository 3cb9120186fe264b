#include "agent/secrets/keyring_store.hpp"
#include "agent/secrets/selection.hpp"

// wincred.h uses the types of windows.h.
// clang-format off
#include <windows.h>
#include <wincred.h>
// clang-format on

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <vector>

#include "agent/core/logging.hpp"
#include "agent/secrets/file_store.hpp"
#include "base/console.hpp"
#include "base/utf_windows.hpp"
#include "support/env_guard.hpp"

namespace tw {
namespace {

struct CredFreer {
  void operator()(CREDENTIALW* c) const { CredFree(c); }
};
using Credential = std::unique_ptr<CREDENTIALW, CredFreer>;

std::wstring target(const std::string& key) { return toWide("Tarnwick:" + key); }

// The credential as the system has it, or null (GetLastError tells why).
Credential readRaw(const std::string& key) {
  CREDENTIALW* raw = nullptr;
  if (!CredReadW(target(key).c_str(), CRED_TYPE_GENERIC, 0, &raw)) return nullptr;
  return Credential(raw);
}

std::string blob(const CREDENTIALW& c) {
  return std::string(reinterpret_cast<const char*>(c.CredentialBlob), c.CredentialBlobSize);
}

// An account key of its own for each test, so that runs side by side and
// leftovers of a broken run do not meet; its credentials are deleted at the
// end.
class KeyringWindows : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const std::string& k : {key, key + ".canary"}) {
      CredDeleteW(target(k).c_str(), CRED_TYPE_GENERIC, 0);
    }
  }
  static std::string uniqueKey() {
    static std::atomic<int> counter = 0;
    std::random_device rd;
    return "tw-test-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++counter) +
           "-" + std::to_string(rd());
  }
  const std::string key = uniqueKey();
};

TEST_F(KeyringWindows, TokenIsOneGenericCredentialInTheDocumentedForm) {
  keyringStore store(key);
  ASSERT_FALSE(store.SetRefresh("fake-refresh-token-1"));
  auto got = store.GetRefresh();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "fake-refresh-token-1");

  Credential c = readRaw(key);
  ASSERT_TRUE(c) << GetLastError();
  EXPECT_EQ(c->Type, static_cast<DWORD>(CRED_TYPE_GENERIC));
  EXPECT_EQ(toUtf8(c->TargetName), "Tarnwick:" + key);
  ASSERT_NE(c->UserName, nullptr);
  EXPECT_EQ(toUtf8(c->UserName), key);
  EXPECT_EQ(c->Persist, static_cast<DWORD>(CRED_PERSIST_LOCAL_MACHINE));
  EXPECT_EQ(c->Flags, 0u);
  EXPECT_EQ(c->AttributeCount, 0u);
  EXPECT_TRUE(c->Comment == nullptr || *c->Comment == L'\0');
  EXPECT_TRUE(c->TargetAlias == nullptr || *c->TargetAlias == L'\0');
  // The bytes as given: no UTF-16, no terminator.
  EXPECT_EQ(c->CredentialBlobSize, 20u);
  EXPECT_EQ(blob(*c), "fake-refresh-token-1");

  // A second store for the same key replaces the one credential.
  ASSERT_FALSE(keyringStore(key).SetRefresh("fake-refresh-token-2"));
  EXPECT_EQ(store.GetRefresh().value_or("<error>"), "fake-refresh-token-2");
}

TEST_F(KeyringWindows, NonAsciiTokenKeepsItsBytes) {
  const std::string token = "fake-\xc3\xa9t\xc3\xa9-\xe2\x80\x94-token";
  ASSERT_FALSE(keyringStore(key).SetRefresh(token));
  Credential c = readRaw(key);
  ASSERT_TRUE(c);
  EXPECT_EQ(blob(*c), token);
  EXPECT_EQ(keyringStore(key).GetRefresh().value_or("<error>"), token);
}

TEST_F(KeyringWindows, LimitIs2560BytesAndALongerTokenChangesNothing) {
  keyringStore store(key);
  const std::string longest(2560, 'a');
  ASSERT_FALSE(store.SetRefresh(longest));
  EXPECT_TRUE(store.GetRefresh().value_or("") == longest);
  Error err = store.SetRefresh(std::string(2561, 'b'));
  ASSERT_TRUE(err);
  EXPECT_TRUE(is(err, errDataTooBig));
  EXPECT_EQ(err.message(), "data passed to Set was too big");
  EXPECT_TRUE(store.GetRefresh().value_or("") == longest) << "the earlier credential must stay";
}

TEST_F(KeyringWindows, EmptyTokenIsAnEmptyBlob) {
  keyringStore store(key);
  ASSERT_FALSE(store.SetRefresh(""));
  Credential c = readRaw(key);
  ASSERT_TRUE(c) << "an empty token is still written";
  EXPECT_EQ(c->CredentialBlobSize, 0u);
  auto got = store.GetRefresh();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "");
}

TEST_F(KeyringWindows, MissingCredentialIsNoTokenAndNoError) {
  auto got = keyringStore(key).GetRefresh();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "");
  EXPECT_FALSE(readRaw(key));
}

TEST_F(KeyringWindows, ProbeSucceedsAndLeavesNoCanary) {
  EXPECT_TRUE(keyringUsable(key));
  EXPECT_FALSE(readRaw(key + ".canary"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));
  // Nor does it touch the token itself.
  EXPECT_FALSE(readRaw(key));
}

class LogCapture final : public Writer {
 public:
  Error write(std::string_view data) override {
    std::string line(data.substr(std::min<std::size_t>(21, data.size())));
    if (!line.empty() && line.back() == '\n') line.pop_back();
    lines.push_back(line);
    return {};
  }
  std::vector<std::string> lines;
};

// A canary planted beforehand shows whether a probe ran: a probe
// overwrites and deletes it.
class SelectionWindows : public KeyringWindows {
 protected:
  void SetUp() override {
    setLogOutput(log);
    ASSERT_FALSE(keyringStore(key + ".canary").SetRefresh("planted"));
  }
  void TearDown() override {
    setLogOutput(stderrWriter());
    KeyringWindows::TearDown();
  }
  std::shared_ptr<LogCapture> log = std::make_shared<LogCapture>();
};

TEST_F(SelectionWindows, AutomaticProbesAndChoosesTheCredentialStore) {
  const std::string backend = "";
  auto store = newSecretStore(key, "C:\\unused\\secret.json", backend);
  auto* keyring = dynamic_cast<keyringStore*>(store.get());
  ASSERT_NE(keyring, nullptr);
  EXPECT_EQ(keyring->key, key);
  EXPECT_EQ(log->lines, std::vector<std::string>{"secret store: OS keyring"});
  EXPECT_FALSE(readRaw(key + ".canary")) << "the probe deletes its credential";
}

TEST_F(SelectionWindows, ForcedKeyringWritesNoProbe) {
  const std::string backend = "keyring";
  auto store = newSecretStore(key, "C:\\unused\\secret.json", backend);
  ASSERT_NE(dynamic_cast<keyringStore*>(store.get()), nullptr);
  EXPECT_EQ(log->lines, std::vector<std::string>{"secret store: OS keyring (forced)"});
  Credential canary = readRaw(key + ".canary");
  ASSERT_TRUE(canary) << "no probe may run";
  EXPECT_EQ(blob(*canary), "planted");
}

TEST_F(SelectionWindows, ForcedFileWritesNoProbe) {
  const std::string backend = "file";
  auto store = newSecretStore(key, "C:\\unused\\secret.json", backend);
  ASSERT_NE(dynamic_cast<fileStore*>(store.get()), nullptr);
  Credential canary = readRaw(key + ".canary");
  ASSERT_TRUE(canary);
  EXPECT_EQ(blob(*canary), "planted");
}

TEST(KeyringWindowsDefaultKey, EmptyAccountKeyFilesUnderRefreshToken) {
  if (readRaw("refresh-token")) GTEST_SKIP() << "a credential Tarnwick:refresh-token exists here";
  const std::string backend = "keyring";
  auto store = newSecretStore("", "C:\\unused\\secret.json", backend);
  ASSERT_FALSE(store->SetRefresh("fake-refresh-token"));
  Credential c = readRaw("refresh-token");
  CredDeleteW(target("refresh-token").c_str(), CRED_TYPE_GENERIC, 0);
  ASSERT_TRUE(c);
  EXPECT_EQ(toUtf8(c->UserName), "refresh-token");
  EXPECT_EQ(blob(*c), "fake-refresh-token");
}

}  // namespace
}  // namespace tw
