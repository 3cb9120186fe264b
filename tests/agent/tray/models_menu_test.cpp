#include "agent/tray/models_menu.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace tw {
namespace {

using namespace std::chrono_literals;
using Names = std::vector<std::string>;

const std::string kServed = "\xe2\x97\x8f  ";     // black circle and two blanks
const std::string kNotServed = "\xe2\x97\x8b  ";  // white circle and two blanks
const std::string kDash = " \xe2\x80\x94 ";

std::vector<std::string> titles(const ModelsMenuRows& r) {
  std::vector<std::string> out;
  for (const modelRow& row : r.rows) out.push_back(row.Title);
  return out;
}

Names numbered(int n) {
  Names out;
  for (int i = 0; i < n; ++i)
    out.push_back("m" + std::string(i < 10 ? "0" : "") + std::to_string(i));
  return out;
}

TEST(ModelsMenu, MessageRowInsteadOfModels) {
  auto down = modelsMenu({"a"}, {"a"}, false, kModelSlots);
  ASSERT_TRUE(down.message);
  EXPECT_EQ(down.message->Title, "Ollama is not running");
  EXPECT_EQ(down.message->Tooltip, "Start Ollama, then reopen this menu");
  EXPECT_TRUE(down.rows.empty());
  EXPECT_EQ(down.leftOut, 0u);

  auto none = modelsMenu({}, {"a"}, true, kModelSlots);
  ASSERT_TRUE(none.message);
  EXPECT_EQ(none.message->Title, "No models installed yet");
  EXPECT_EQ(none.message->Tooltip,
            "Use \xe2\x80\x9cPull a model\xe2\x80\xa6\xe2\x80\x9d below to add one");
}

TEST(ModelsMenu, RowsSortedByBytesAndMarkedServedByExactName) {
  auto r = modelsMenu({"b", "a", "C", "a:7b", "a.7b"}, {"a", "A", "zz"}, true, kModelSlots);
  EXPECT_FALSE(r.message);
  EXPECT_EQ(titles(r), (std::vector<std::string>{
                           kNotServed + "C   (not served yet)",
                           kServed + "a",
                           kNotServed + "a.7b   (not served yet)",
                           kNotServed + "a:7b   (not served yet)",
                           kNotServed + "b   (not served yet)",
                       }));
  EXPECT_EQ(r.rows[1].Tooltip, "a" + kDash + "being served to your Corvane workspace");
  EXPECT_EQ(r.rows[0].Tooltip,
            "C" + kDash + "installed but not advertised. Click to re-detect models.");
}

TEST(ModelsMenu, AtMostSlotsRowsAndTheRestCounted) {
  auto sixteen = modelsMenu(numbered(16), {}, true, kModelSlots);
  EXPECT_EQ(sixteen.rows.size(), 16u);
  EXPECT_EQ(sixteen.leftOut, 0u);
  auto seventeen = modelsMenu(numbered(17), {}, true, kModelSlots);
  EXPECT_EQ(seventeen.rows.size(), 16u);
  EXPECT_EQ(seventeen.leftOut, 1u);
  EXPECT_EQ(seventeen.rows.back().Title, kNotServed + "m15   (not served yet)");
}

TEST(ModelsMenuTitle, CountsServedModelsThatAreInstalled) {
  struct Case {
    Names installed, served;
    bool answered;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"a"}, {"a"}, false, "Models  (Ollama not running)"},
      {{}, {"a"}, true, "Models  (none installed)"},
      {{"b", "a", "C"}, {"a"}, true, "Models  (serving 1 of 3)"},
      {{"a", "b"}, {"b", "a"}, true, "Models  (serving 2)"},
      {{"a", "b"}, {"a", "x", "y"}, true, "Models  (serving 1 of 2)"},
      {{"a"}, {}, true, "Models  (serving 0 of 1)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(modelsMenuTitle(c.installed, c.served, c.answered), c.want);
  }
}

struct ModelsMenuSlots : ::testing::Test {
  Systray tray;
  std::atomic<int> rowClicks{0};
  TaskGroup tasks{Context::background()};
  TrayItem models = tray.addItem("Models", "");
  modelSlots slots = newModelSlots(tray, models, tasks, [this](const Context&) { ++rowClicks; });

  std::vector<std::string> shown() const {
    std::vector<std::string> out;
    for (const auto& e : tray.entries()) {
      if (e.parent == models && e.visible) out.push_back(e.title);
    }
    return out;
  }
};

TEST_F(ModelsMenuSlots, CreatedHiddenInMenuOrder) {
  EXPECT_EQ(slots.items.size(), kModelSlots);
  EXPECT_TRUE(shown().empty());
  // status, the rows, overflow: consecutive entries of the submenu.
  EXPECT_EQ(slots.items.front(), slots.status + 1);
  EXPECT_EQ(slots.overflow, slots.items.back() + 1);
}

TEST_F(ModelsMenuSlots, RenderShowsRowsOrTheMessageAndCountsTheRest) {
  slots.render({}, {}, false);
  EXPECT_EQ(shown(), (std::vector<std::string>{"Ollama is not running"}));
  EXPECT_EQ(tray.find(slots.status)->tooltip, "Start Ollama, then reopen this menu");

  slots.render({"b", "a"}, {"a"}, true);
  EXPECT_EQ(shown(),
            (std::vector<std::string>{kServed + "a", kNotServed + "b   (not served yet)"}));

  slots.render(numbered(18), {}, true);
  std::vector<std::string> all = shown();
  ASSERT_EQ(all.size(), 17u);
  EXPECT_EQ(all.back(),
            "\xe2\x80\xa6"
            "and 2 more");
  EXPECT_EQ(tray.find(slots.overflow)->tooltip, "Run 'ollama list' to see them all");

  slots.render({"x"}, {}, true);
  EXPECT_EQ(shown(), (std::vector<std::string>{kNotServed + "x   (not served yet)"}));

  slots.render({}, {}, true);
  EXPECT_EQ(shown(), (std::vector<std::string>{"No models installed yet"}));
}

TEST_F(ModelsMenuSlots, ModelRowClicksAskForRefreshTheOtherRowsDoNot) {
  slots.render({"a", "b"}, {}, true);
  auto clickHeard = [&](TrayItem item) {
    for (int i = 0; i < 2000; ++i) {
      if (tray.click(item)) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  };
  ASSERT_TRUE(clickHeard(slots.items[0]));
  ASSERT_TRUE(clickHeard(slots.items[1]));
  ASSERT_TRUE(clickHeard(slots.items[0]));
  for (int i = 0; i < 1000 && rowClicks < 3; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(rowClicks, 3);
  EXPECT_FALSE(tray.click(slots.status));
  EXPECT_FALSE(tray.click(slots.overflow));
}

}  // namespace
}  // namespace tw
