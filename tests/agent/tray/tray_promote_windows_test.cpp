/*
 * Runs the real promote step on the current user's registry and checks what it writes. Each test
 * makes entries through IconSettings, calls setIconPromoted with the fixture's invented path and
 * reads IsPromoted back. The result tells whether an entry for that path was found, not whether it
 * was changed, so an entry that already carries a number also gives true. Random entry names and a
 * random own path keep the test's entries apart from those already under the key.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <random>

#include "agent/tray/tray_promote.hpp"
#include "base/handle_windows.hpp"
#include "support/log_capture.hpp"

namespace tw {
namespace {

using testing::LogCapture;

constexpr wchar_t kSettings[] = L"Control Panel\\NotifyIconSettings";
constexpr char kPromoted[] = "tray: promoted notification icon to the taskbar";

// Entries of the icon settings made for one test, under names no real
// icon has, and removed afterwards (the key too, when the test made it).
class IconSettings {
 public:
  IconSettings() {
    HKEY k = nullptr;
    // Noted before any entry is made, because entry() creates the settings key along with its
    // first subkey, and afterwards nobody could tell whether it had been there.
    madeKey_ = RegOpenKeyExW(HKEY_CURRENT_USER, kSettings, 0, KEY_READ, &k) != ERROR_SUCCESS;
    if (k) RegCloseKey(k);
    std::random_device rd;
    prefix_ = L"tw-test-" + std::to_wstring(rd()) + L"-";
    own_ = "C:\\tw-test-" + std::to_string(rd()) + "\\Tarnwick\\agent.exe";
  }
  ~IconSettings() {
    // RegDeleteKeyW refuses a key that still has subkeys, so the entries go first. The same rule
    // keeps the settings key if something else has added an entry meanwhile.
    for (const std::wstring& name : made_) {
      RegDeleteKeyW(HKEY_CURRENT_USER, (std::wstring(kSettings) + L"\\" + name).c_str());
    }
    if (madeKey_) RegDeleteKeyW(HKEY_CURRENT_USER, kSettings);
  }
  // A copy's destructor would delete the same entries a second time.
  IconSettings(const IconSettings&) = delete;
  IconSettings& operator=(const IconSettings&) = delete;

  const std::string& own() const { return own_; }

  // A subkey; the registry lists subkeys in the order of their names.
  HKEY entry(const std::wstring& name) {
    const std::wstring full = std::wstring(kSettings) + L"\\" + prefix_ + name;
    HKEY k = nullptr;
    EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, full.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &k, nullptr),
              ERROR_SUCCESS);
    made_.push_back(prefix_ + name);
    // keys_ takes over the handle, so callers must not close the one they get back.
    keys_.emplace_back(k);
    return k;
  }

  static void setText(HKEY k, const wchar_t* name, const std::wstring& value, DWORD type = REG_SZ) {
    // The size is in bytes and includes the terminating zero: L"0" takes (1 + 1) * 2 = 4 bytes.
    ASSERT_EQ(RegSetValueExW(k, name, 0, type, reinterpret_cast<const BYTE*>(value.c_str()),
                             static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
  }
  static void setDword(HKEY k, const wchar_t* name, DWORD v) {
    ASSERT_EQ(RegSetValueExW(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v),
              ERROR_SUCCESS);
  }
  static void setQword(HKEY k, const wchar_t* name, unsigned long long v) {
    ASSERT_EQ(RegSetValueExW(k, name, 0, REG_QWORD, reinterpret_cast<const BYTE*>(&v), sizeof v),
              ERROR_SUCCESS);
  }
  // The value's type and its number (the low 32 bits of a QWORD).
  static std::pair<DWORD, DWORD> read(HKEY k, const wchar_t* name) {
    DWORD type = REG_NONE;
    // Zeroed and eight bytes wide, so a DWORD fills the low half and the cast below yields its
    // number. A longer value fails with ERROR_MORE_DATA and reads as {REG_NONE, 0}, just like an
    // absent one.
    unsigned long long value = 0;
    DWORD size = sizeof value;
    if (RegQueryValueExW(k, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) !=
        ERROR_SUCCESS) {
      return {REG_NONE, 0};
    }
    return {type, static_cast<DWORD>(value)};
  }

  // Widening char by char is right for ASCII alone, which the path built in the constructor is.
  std::wstring ownWide() const { return std::wstring(own_.begin(), own_.end()); }
  // The own path as Windows writes it below a known folder.
  std::wstring ownBelowKnownFolder() const {
    const std::wstring w = ownWide();
    // find returns the backslash before Tarnwick, so C:\tw-test-5\Tarnwick\agent.exe keeps
    // \Tarnwick\agent.exe behind the braces.
    return L"{6D809377-6AF0-444B-8957-A3773F02200E}" + w.substr(w.find(L"\\Tarnwick\\"));
  }

 private:
  std::wstring prefix_;
  std::string own_;
  bool madeKey_ = false;
  std::vector<std::wstring> made_;
  std::vector<UniqueRegKey> keys_;
};

TEST(SetIconPromoted, NothingToFindIsNoError) {
  IconSettings s;
  // Makes sure that the settings key exists and has an entry, so the false result comes from
  // comparing paths and not from a missing key.
  HKEY other = s.entry(L"a-other");
  IconSettings::setText(other, L"ExecutablePath", L"C:\\Other\\other.exe");
  auto r = setIconPromoted(s.own());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(*r);
  EXPECT_EQ(IconSettings::read(other, L"IsPromoted").first, static_cast<DWORD>(REG_NONE));
}

TEST(SetIconPromoted, AnEntryWithoutAChoiceIsPromotedOnce) {
  LogCapture log;
  IconSettings s;
  HKEY mine = s.entry(L"b-mine");
  IconSettings::setText(mine, L"ExecutablePath", s.ownWide());
  auto r = setIconPromoted(s.own());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(*r);
  EXPECT_EQ(IconSettings::read(mine, L"IsPromoted"), std::make_pair(DWORD{REG_DWORD}, DWORD{1}));
  EXPECT_EQ(log.count(kPromoted), 1u);
  // Now it carries a choice, which the next pass leaves alone.
  EXPECT_TRUE(setIconPromoted(s.own()).value_or(false));
  // The result was true again because the entry was found; the count still at 1 shows that nothing
  // was promoted twice.
  EXPECT_EQ(log.count(kPromoted), 1u);
}

TEST(SetIconPromoted, TheUsersChoiceStands) {
  LogCapture log;
  IconSettings s;
  HKEY zero = s.entry(L"c-zero");
  // Also covers a path stored as REG_EXPAND_SZ in the known-folder form; if it were not
  // recognised, the call below would give false.
  IconSettings::setText(zero, L"ExecutablePath", s.ownBelowKnownFolder(), REG_EXPAND_SZ);
  IconSettings::setDword(zero, L"IsPromoted", 0);
  EXPECT_TRUE(setIconPromoted(s.own()).value_or(false));
  EXPECT_EQ(IconSettings::read(zero, L"IsPromoted"), std::make_pair(DWORD{REG_DWORD}, DWORD{0}));

  // The entry of s still exists here, so the second half needs a fixture with an own path of its
  // own.
  IconSettings t;
  HKEY qword = t.entry(L"d-qword");
  IconSettings::setText(qword, L"ExecutablePath", t.ownWide());
  // A QWORD counts as a choice too and keeps its type instead of being rewritten as a DWORD.
  IconSettings::setQword(qword, L"IsPromoted", 0);
  EXPECT_TRUE(setIconPromoted(t.own()).value_or(false));
  EXPECT_EQ(IconSettings::read(qword, L"IsPromoted").first, static_cast<DWORD>(REG_QWORD));
  EXPECT_TRUE(log.lines().empty());
}

TEST(SetIconPromoted, ATextInsteadOfANumberIsReplaced) {
  LogCapture log;
  IconSettings s;
  HKEY mine = s.entry(L"e-text");
  IconSettings::setText(mine, L"ExecutablePath", s.ownWide());
  // A string is no choice even when it spells a number, so it gives way to the DWORD 1.
  IconSettings::setText(mine, L"IsPromoted", L"0");
  EXPECT_TRUE(setIconPromoted(s.own()).value_or(false));
  EXPECT_EQ(IconSettings::read(mine, L"IsPromoted"), std::make_pair(DWORD{REG_DWORD}, DWORD{1}));
  EXPECT_EQ(log.count(kPromoted), 1u);
}

TEST(SetIconPromoted, OnlyTheFirstMatchingEntryIsLookedAt) {
  IconSettings s;
  // The names fix the order of the visit: f1 is passed over, f2 matches and ends the search
  // although its 0 is left alone, and f3, which would match too, stays without IsPromoted.
  HKEY unreadable = s.entry(L"f1");
  IconSettings::setDword(unreadable, L"ExecutablePath", 7);  // skipped: not a text
  HKEY first = s.entry(L"f2");
  IconSettings::setText(first, L"ExecutablePath", s.ownWide());
  IconSettings::setDword(first, L"IsPromoted", 0);
  HKEY second = s.entry(L"f3");
  IconSettings::setText(second, L"ExecutablePath", s.ownBelowKnownFolder());
  EXPECT_TRUE(setIconPromoted(s.own()).value_or(false));
  EXPECT_EQ(IconSettings::read(second, L"IsPromoted").first, static_cast<DWORD>(REG_NONE));
  EXPECT_EQ(IconSettings::read(first, L"IsPromoted"), std::make_pair(DWORD{REG_DWORD}, DWORD{0}));
}

}  // namespace
}  // namespace tw
