// A Windows service's settings, its key's "Environment" value, as a console
// diagnosis reads them. Each test writes the key of a service name of its
// own (the value is what the installer and sc.exe write; no service runs).

#include <gtest/gtest.h>
#include <windows.h>

#include <random>

#include "agent/service/service_settings.hpp"
#include "base/utf_windows.hpp"

namespace tw {
namespace {

// A service's registry key, made for one test and removed after it.
class TestServiceKey {
 public:
  TestServiceKey() : name_("TwDiagTest" + std::to_string(std::random_device()())) {
    HKEY key = nullptr;
    ok_ = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path().c_str(), 0, nullptr, 0,
                          KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &key, nullptr) == ERROR_SUCCESS;
    if (ok_) RegCloseKey(key);
  }
  ~TestServiceKey() { RegDeleteKeyExW(HKEY_LOCAL_MACHINE, path().c_str(), KEY_WOW64_64KEY, 0); }

  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  // Sets the Environment value: the strings each with its NUL, then one
  // more.
  bool setEnvironment(const std::vector<std::string>& strings, DWORD type = REG_MULTI_SZ) {
    std::wstring data;
    for (const auto& s : strings) data += toWide(s) + L'\0';
    data += L'\0';
    return RegSetKeyValueW(HKEY_LOCAL_MACHINE, path().c_str(), L"Environment", type, data.data(),
                           static_cast<DWORD>(data.size() * sizeof(wchar_t))) == ERROR_SUCCESS;
  }

 private:
  std::wstring path() const { return L"SYSTEM\\CurrentControlSet\\Services\\" + toWide(name_); }
  std::string name_;
  bool ok_ = false;
};

TEST(ServiceSettings, TheServicesEnvironmentValue) {
  EXPECT_EQ(serviceSettingsPlace(), "TarnwickAgent");
  EXPECT_TRUE(serviceSettingsByDefault(serviceSettingsPlace()));
  TestServiceKey key;
  ASSERT_TRUE(key.ok()) << "cannot write a service's key (not an administrator?)";
  ASSERT_TRUE(key.setEnvironment(
      {"TW_BROKER_URL=wss://b.example/agent", "TW_PAUSE_WHILE=game.exe, obs64.exe",
       "TW_GPU=RTX \xe2\x80\x94 24 GB", "no equals sign", "TW_AGENT_ID=a=b"}));
  auto got = readServiceSettings(key.name());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->values, (EnvValues{{"TW_BROKER_URL", "wss://b.example/agent"},
                                    {"TW_PAUSE_WHILE", "game.exe, obs64.exe"},
                                    {"TW_GPU", "RTX \xe2\x80\x94 24 GB"},
                                    {"TW_AGENT_ID", "a=b"}}));
  EXPECT_EQ(got->whose, "the service " + key.name() + "'s (its registry Environment value)");
  EXPECT_EQ(got->problems, std::vector<std::string>{
                               "the Environment value's string 4: set aside: no \"=\" in it"});
}

TEST(ServiceSettings, AServiceWithoutAValueRunsOnTheDefaults) {
  TestServiceKey key;
  ASSERT_TRUE(key.ok());
  auto got = readServiceSettings(key.name());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->values.empty());
  EXPECT_EQ(got->whose, "the service " + key.name() +
                            "'s (it has no Environment value: the built-in defaults)");
}

TEST(ServiceSettings, ErrorsNameTheService) {
  auto absent = readServiceSettings("TwDiagTestNoSuchService");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message(), "the service TwDiagTestNoSuchService is not installed");

  TestServiceKey key;
  ASSERT_TRUE(key.ok());
  ASSERT_TRUE(key.setEnvironment({"TW_GPU=x"}, REG_SZ));
  auto wrongType = readServiceSettings(key.name());
  ASSERT_FALSE(wrongType);
  EXPECT_EQ(
      wrongType.error().message(),
      "the service " + key.name() + "'s Environment value is not a list of strings (REG_MULTI_SZ)");
}

}  // namespace
}  // namespace tw
