#include "agent/tray/systray.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "base/utf.hpp"

namespace tw {
namespace {

using namespace std::chrono_literals;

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
    EXPECT_LE(units(got), kTooltipUnits) << c.name;
    EXPECT_TRUE(isValidUtf8(got)) << c.name;
  }
}

TEST(FitTooltip, LongAgentErrorKeepsItsBeginning) {
  const std::string tip = "Corvane Hearthlink " + kEmDash + " error: " + std::string(300, 'x');
  const std::string got = fitTooltip(tip);
  EXPECT_EQ(units(got), kTooltipUnits);
  EXPECT_EQ(got.rfind("Corvane Hearthlink " + kEmDash + " error: xxx", 0), 0u);
  EXPECT_TRUE(got.ends_with(kEllipsis));
}

TEST(LiteralMenuText, AmpersandsAndTabsShowAsWritten) {
  EXPECT_EQ(literalMenuText("llama&co\tq4"), "llama&&co q4");
  EXPECT_EQ(literalMenuText("Pause"), "Pause");
}

// An ICO file with the given images, each (width in the directory, data).
std::string makeIco(const std::vector<std::pair<unsigned, std::string>>& images) {
  std::string out;
  auto put16 = [&](std::uint32_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8 & 0xFF);
  };
  auto put32 = [&](std::uint32_t v) {
    put16(v & 0xFFFF);
    put16(v >> 16);
  };
  put16(0);
  put16(1);
  put16(static_cast<std::uint32_t>(images.size()));
  std::uint32_t offset = static_cast<std::uint32_t>(6 + 16 * images.size());
  for (const auto& [width, data] : images) {
    out += static_cast<char>(width == 256 ? 0 : width);
    out += static_cast<char>(width == 256 ? 0 : width);
    out += '\0';
    out += '\0';
    put16(1);
    put16(32);
    put32(static_cast<std::uint32_t>(data.size()));
    put32(offset);
    offset += static_cast<std::uint32_t>(data.size());
  }
  for (const auto& image : images) out += image.second;
  return out;
}

const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest of a png";
const std::string kBmp = std::string("\x28\0\0\0", 4) + std::string(36, '\0');

TEST(ParseIco, ReadsTheDirectory) {
  const std::string ico = makeIco({{16, kPng}, {32, kBmp}, {256, kPng}});
  auto images = parseIco(ico);
  ASSERT_TRUE(images) << images.error().message();
  ASSERT_EQ(images->size(), 3u);
  EXPECT_EQ((*images)[0].width, 16u);
  EXPECT_TRUE((*images)[0].png);
  EXPECT_EQ((*images)[0].data, kPng);
  EXPECT_FALSE((*images)[1].png);
  EXPECT_EQ((*images)[1].bitCount, 32u);
  EXPECT_EQ((*images)[2].width, 256u);
  EXPECT_EQ((*images)[2].height, 256u);
}

TEST(ParseIco, RefusesWhatIsNoIcon) {
  std::string good = makeIco({{16, kPng}});
  std::string outside = good;
  outside[6 + 12] = 100;  // the offset now points past the end
  std::string cursor = good;
  cursor[2] = 2;
  std::string notAnImage = makeIco({{16, "GIF89a and more bytes than a header"}});
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "icon: not an ICO file"},
      {"plain text, not an icon", "icon: not an ICO file"},
      {cursor, "icon: not an ICO file"},
      {std::string("\0\0\1\0\0\0", 6), "icon: no images"},
      {good.substr(0, 12), "icon: directory cut short"},
      {outside, "icon: image 1 lies outside the file"},
      {good.substr(0, good.size() - 1), "icon: image 1 lies outside the file"},
      {notAnImage, "icon: image 1 is neither PNG nor a bitmap"},
  };
  for (const auto& [bytes, want] : cases) {
    auto got = parseIco(bytes);
    ASSERT_FALSE(got) << want;
    EXPECT_EQ(got.error().message(), want);
  }
}

TEST(PickIcoImage, ExactElseNextLargerElseLargest) {
  auto images = parseIco(makeIco({{32, kPng}, {16, kPng}, {256, kPng}})).value();
  EXPECT_EQ(pickIcoImage(images, 16)->width, 16u);
  EXPECT_EQ(pickIcoImage(images, 20)->width, 32u);
  EXPECT_EQ(pickIcoImage(images, 48)->width, 256u);
  EXPECT_EQ(pickIcoImage(images, 300)->width, 256u);
  EXPECT_EQ(pickIcoImage({}, 16), nullptr);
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
  receiver.join();
  EXPECT_EQ(got, 3);
  EXPECT_FALSE(hub.deliver(1));
}

TEST(ClickHub, WaitsEndWithTheContextAndForGoodOnClose) {
  ClickHub hub;
  auto [ctx, cancel] = withCancel(Context::background());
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
  EXPECT_EQ(hub.wait(Context::background(), std::initializer_list<TrayItem>{1}), std::nullopt);
}

struct countingListener : Systray::Listener {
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
  EXPECT_EQ(visibleTitles(tray, 0), (std::vector<std::string>{"a", "b", "--", "c"}));
  EXPECT_EQ(visibleTitles(tray, c), (std::vector<std::string>{"c1"}));
  EXPECT_TRUE(tray.find(c)->hasSubmenu);
  EXPECT_EQ(tray.addSubItem(sub, "deeper", ""), 0) << "one level of submenu only";
  EXPECT_EQ(tray.addSubItem(99, "nowhere", ""), 0);
}

TEST(Systray, TellsItsListenerOfChangesAndOfQuitOnce) {
  Systray tray;
  countingListener l;
  tray.attach(&l);
  TrayItem a = tray.addItem("a", "tip");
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
  tray.attach(nullptr);
  tray.setTooltip("after");
  EXPECT_EQ(l.changes, afterAdd + 2);
}

TEST(Systray, IconMustBeAnIcoFile) {
  Systray tray;
  ASSERT_FALSE(tray.setIcon(makeIco({{16, kPng}})));
  const std::uint64_t version = tray.iconVersion();
  EXPECT_TRUE(tray.setIcon("not an icon"));
  EXPECT_EQ(tray.iconVersion(), version);
  EXPECT_EQ(tray.icon(), makeIco({{16, kPng}}));
}

}  // namespace
}  // namespace tw
