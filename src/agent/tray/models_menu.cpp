#include "agent/tray/models_menu.hpp"

#include <algorithm>
#include <chrono>
#include <unordered_set>

#include "agent/core/logging.hpp"
#include "agent/ollama/ollama.hpp"

namespace tw {

namespace {

const modelRow kOllamaDown{"Ollama is not running", "Start Ollama, then reopen this menu"};
const modelRow kNoModels{"No models installed yet",
                         "Use \xe2\x80\x9cPull a model\xe2\x80\xa6\xe2\x80\x9d below to add one"};

constexpr auto kListLimit = std::chrono::seconds(4);

}  // namespace

ModelsMenuRows modelsMenu(const std::vector<std::string>& installed,
                          const std::vector<std::string>& served, bool ollamaAnswered,
                          std::size_t slots) {
  ModelsMenuRows out;
  if (!ollamaAnswered) {
    out.message = kOllamaDown;
    return out;
  }
  if (installed.empty()) {
    out.message = kNoModels;
    return out;
  }
  const std::unordered_set<std::string> servedSet(served.begin(), served.end());
  std::vector<std::string> sorted = installed;
  // std::string compares its chars as unsigned bytes: UTF-8 byte order.
  std::sort(sorted.begin(), sorted.end());
  if (sorted.size() > slots) {
    out.leftOut = sorted.size() - slots;
    sorted.resize(slots);
  }
  for (const std::string& name : sorted) {
    if (servedSet.contains(name)) {
      out.rows.push_back(
          {"\xe2\x97\x8f  " + name, name + " \xe2\x80\x94 being served to your Corvane workspace"});
    } else {
      out.rows.push_back(
          {"\xe2\x97\x8b  " + name + "   (not served yet)",
           name + " \xe2\x80\x94 installed but not advertised. Click to re-detect models."});
    }
  }
  return out;
}

std::string modelsMenuTitle(const std::vector<std::string>& installed,
                            const std::vector<std::string>& served, bool ollamaAnswered) {
  if (!ollamaAnswered) return "Models  (Ollama not running)";
  if (installed.empty()) return "Models  (none installed)";
  const std::unordered_set<std::string> installedSet(installed.begin(), installed.end());
  std::size_t count = 0;
  for (const std::string& name : served) count += installedSet.contains(name);
  if (count < installed.size()) {
    return "Models  (serving " + std::to_string(count) + " of " + std::to_string(installed.size()) +
           ")";
  }
  return "Models  (serving " + std::to_string(count) + ")";
}

void modelSlots::render(const std::vector<std::string>& installed,
                        const std::vector<std::string>& served, bool ollamaAnswered) const {
  const ModelsMenuRows built = modelsMenu(installed, served, ollamaAnswered, items.size());
  if (built.message) {
    tray->setTitle(status, built.message->Title);
    tray->setItemTooltip(status, built.message->Tooltip);
    tray->show(status);
    for (TrayItem item : items) tray->hide(item);
    tray->hide(overflow);
    return;
  }
  tray->hide(status);
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i < built.rows.size()) {
      tray->setTitle(items[i], built.rows[i].Title);
      tray->setItemTooltip(items[i], built.rows[i].Tooltip);
      tray->show(items[i]);
    } else {
      tray->hide(items[i]);
    }
  }
  if (built.leftOut == 0) {
    tray->hide(overflow);
  } else {
    tray->setTitle(overflow,
                   "\xe2\x80\xa6"
                   "and " +
                       std::to_string(built.leftOut) + " more");
    tray->setItemTooltip(overflow, "Run 'ollama list' to see them all");
    tray->show(overflow);
  }
}

modelSlots newModelSlots(Systray& tray, TrayItem models, TaskGroup& tasks,
                         std::function<void(const Context&)> onRowClick) {
  modelSlots slots;
  slots.tray = &tray;
  slots.status = tray.addSubItem(models, "", "");
  tray.hide(slots.status);
  for (std::size_t i = 0; i < kModelSlots; ++i) {
    TrayItem row = tray.addSubItem(models, "", "");
    tray.hide(row);
    slots.items.push_back(row);
  }
  slots.overflow = tray.addSubItem(models, "", "");
  tray.hide(slots.overflow);

  for (TrayItem row : slots.items) {
    Error e = tasks.spawn([&tray, row, onRowClick](const Context& ctx) {
      const TrayItem mine[] = {row};
      while (tray.waitClick(ctx, mine)) onRowClick(ctx);
    });
    if (e) logf("tray: {}", e.message());
  }
  return slots;
}

InstalledModels refreshInstalledModels(const Context& ctx, const std::string& ollamaBase) {
  auto [limited, release] = withTimeout(ctx, kListLimit);
  std::shared_ptr<ollamaClient> client = newOllamaClient(ollamaBase);
  auto names = client->listModels(limited);
  release();
  if (!names) return {};
  return {std::move(*names), true};
}

}  // namespace tw
