/*
 * Tests the tray's text shaping, its hand-over of clicks between threads and its list of entries,
 * without starting a message loop. Texts are measured in UTF-16 units, because the tooltip limit
 * counts those and not bytes. A click counts only while a thread waits in ClickHub for that entry;
 * a cancelled context, close or Systray's quit ends the wait with nullopt. The Systray tests read
 * the entries back after changes and compare counts of the listener's calls.
 */
#include "agent/tray/systray.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "base/utf.hpp"
#include "support/ico_file.hpp"

namespace tw {
namespace {

using namespace std::chrono_literals;
using testing::kIcoPng;
using testing::makeIco;

// Counts UTF-16 units: a rune from 0x10000 up takes a surrogate pair, so "a" plus one emoji gives
// 1 + 2 = 3 from five bytes. The loop moves on by d.length and ends only if that is above zero.
std::size_t units(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    DecodedRune d = decodeRune(s, i);
    n += d.rune >= 0x10000 ? 2 : 1;
    i += d.length;
  }
  return n;
}

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

const std::string kEllipsis = "\xe2\x80\xa6";
const std::string kEmDash = "\xe2\x80\x94";     // one UTF-16 unit, three bytes
const std::string kEmoji = "\xf0\x9f\x98\x80";  // two UTF-16 units, four bytes

TEST(FitTooltip, ShortensAtCharacterBoundariesToWhatTheAreaHolds) {
  struct Case {
    std::string name;
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"short text unchanged", "Corvane Hearthlink", "Corvane Hearthlink"},
      {"exactly 127 units unchanged", std::string(127, 'a'), std::string(127, 'a')},
      {"one unit too many", std::string(128, 'a'), std::string(126, 'a') + kEllipsis},
      {"three-byte characters count once", repeat(kEmDash, 130), repeat(kEmDash, 126) + kEllipsis},
      {"surrogate pairs count twice", repeat(kEmoji, 64), repeat(kEmoji, 63) + kEllipsis},
      // 1 + 62*2 = 125 units fit before the ellipsis; the 63rd pair would
      // need 127, and a half pair is no character.
      {"a pair is never split", "a" + repeat(kEmoji, 64), "a" + repeat(kEmoji, 62) + kEllipsis},
      {"no blank before the ellipsis", std::string(125, 'a') + "   bbb",
       std::string(125, 'a') + kEllipsis},
  };
  for (const Case& c : cases) {
    const std::string got = fitTooltip(c.in);
    EXPECT_EQ(got, c.want) << c.name;
    // Two cases end below the limit of 127: the unsplit pairs give 1 + 124 + 1 = 126 units, the
    // dropped blank 125 + 1 = 126.
    EXPECT_LE(units(got), kTooltipUnits) << c.name;
    EXPECT_TRUE(isValidUtf8(got)) << c.name;
  }
}

TEST(FitTooltip, LongAgentErrorKeepsItsBeginning) {
  const std::string tip = "Corvane Hearthlink " + kEmDash + " error: " + std::string(300, 'x');
  const std::string got = fitTooltip(tip);
  // The text before the x's has 19 + 1 + 8 = 28 units, so 98 of the 300 x's stay: 28 + 98 + 1 for
  // the ellipsis = 127.
  EXPECT_EQ(units(got), kTooltipUnits);
  EXPECT_EQ(got.rfind("Corvane Hearthlink " + kEmDash + " error: xxx", 0), 0u);
  EXPECT_TRUE(got.ends_with(kEllipsis));
}

// In a Windows menu a single & marks the next letter as the access key and a tab starts the
// shortcut column, so a name holding either would show altered.
TEST(LiteralMenuText, AmpersandsAndTabsShowAsWritten) {
  EXPECT_EQ(literalMenuText("llama&co\tq4"), "llama&&co q4");
  EXPECT_EQ(literalMenuText("Pause"), "Pause");
}

TEST(ClickHub, AClickReachesOnlyAReceiverWaitingForIt) {
  ClickHub hub;
  EXPECT_FALSE(hub.deliver(1)) << "nobody waits: dropped";

  std::atomic<int> got{0};
  std::jthread receiver([&] {
    const TrayItem items[] = {2, 3};
    got = hub.wait(Context::background(), items).value_or(-1);
  });
  // Until the receiver waits, clicks on its entries are dropped too.
  while (!hub.deliver(3)) std::this_thread::sleep_for(1ms);
  // A true from deliver says only that the click was taken; after the join, got has been stored.
  receiver.join();
  EXPECT_EQ(got, 3);
  EXPECT_FALSE(hub.deliver(1));
}

TEST(ClickHub, WaitsEndWithTheContextAndForGoodOnClose) {
  ClickHub hub;
  auto [ctx, cancel] = withCancel(Context::background());
  // Starts as something other than nullopt, so that the check below proves wait returned and its
  // result was stored.
  std::optional<TrayItem> got = 7;
  std::jthread receiver([&, c = ctx] { got = hub.wait(c, std::initializer_list<TrayItem>{1}); });
  std::this_thread::sleep_for(20ms);
  cancel();
  receiver.join();
  EXPECT_EQ(got, std::nullopt);

  std::jthread second([&] {
    got = 7;
    got = hub.wait(Context::background(), std::initializer_list<TrayItem>{1});
  });
  std::this_thread::sleep_for(20ms);
  hub.close();
  second.join();
  EXPECT_EQ(got, std::nullopt);
  // This context can't end the wait, so a closed hub must answer at once or the test hangs.
  EXPECT_EQ(hub.wait(Context::background(), std::initializer_list<TrayItem>{1}), std::nullopt);
}

struct CountingListener : Systray::Listener {
  std::atomic<int> changes{0};
  std::atomic<int> quits{0};
  void changed() override { ++changes; }
  void quitRequested() override { ++quits; }
};

std::vector<std::string> visibleTitles(const Systray& tray, TrayItem parent) {
  std::vector<std::string> out;
  for (const auto& e : tray.entries()) {
    if (e.parent == parent && e.visible) out.push_back(e.separator ? "--" : e.title);
  }
  return out;
}

TEST(Systray, HiddenEntriesComeBackAtTheirOwnPlace) {
  Systray tray;
  TrayItem a = tray.addItem("a", "");
  TrayItem b = tray.addItem("b", "");
  tray.addSeparator();
  TrayItem c = tray.addItem("c", "");
  TrayItem sub = tray.addSubItem(c, "c1", "");
  tray.hide(b);
  tray.hide(a);
  EXPECT_EQ(visibleTitles(tray, 0), (std::vector<std::string>{"--", "c"}));
  tray.show(b);
  tray.show(a);
  // b is shown before a, yet a comes first: the place follows the order of adding.
  EXPECT_EQ(visibleTitles(tray, 0), (std::vector<std::string>{"a", "b", "--", "c"}));
  EXPECT_EQ(visibleTitles(tray, c), (std::vector<std::string>{"c1"}));
  EXPECT_TRUE(tray.find(c)->hasSubmenu);
  EXPECT_EQ(tray.addSubItem(sub, "deeper", ""), 0) << "one level of submenu only";
  EXPECT_EQ(tray.addSubItem(99, "nowhere", ""), 0);
}

TEST(Systray, TellsItsListenerOfChangesAndOfQuitOnce) {
  Systray tray;
  CountingListener l;
  tray.attach(&l);
  TrayItem a = tray.addItem("a", "tip");
  // How often addItem notifies is left open, so the later counts are taken relative to this one.
  const int afterAdd = l.changes;
  EXPECT_GE(afterAdd, 1);
  tray.show(a);  // already shown
  tray.setTitle(a, "a");
  tray.enable(a);
  EXPECT_EQ(l.changes, afterAdd) << "nothing changed";
  tray.disable(a);
  tray.setTooltip("hello");
  EXPECT_EQ(l.changes, afterAdd + 2);
  EXPECT_FALSE(tray.find(a)->enabled);
  EXPECT_EQ(tray.tooltip(), "hello");

  tray.quit();
  tray.quit();
  EXPECT_EQ(l.quits, 1);
  EXPECT_TRUE(tray.quitting());
  EXPECT_EQ(tray.waitClick(Context::background(), {a}), std::nullopt) << "quit ends the waits";
  // l is declared after tray and so destroyed before it; detaching keeps tray from holding a dead
  // pointer.
  tray.attach(nullptr);
  tray.setTooltip("after");
  EXPECT_EQ(l.changes, afterAdd + 2);
}

TEST(Systray, IconMustBeAnIcoFile) {
  Systray tray;
  ASSERT_FALSE(tray.setIcon(makeIco({{16, kIcoPng}})));
  const std::uint64_t version = tray.iconVersion();
  EXPECT_TRUE(tray.setIcon("not an icon"));
  // setIcon refused the bytes, so neither the version nor the stored icon may have moved.
  EXPECT_EQ(tray.iconVersion(), version);
  EXPECT_EQ(tray.icon(), makeIco({{16, kIcoPng}}));
}

}  // namespace
}  // namespace tw
