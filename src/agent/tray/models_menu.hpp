#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/tray/systray.hpp"
#include "base/context.hpp"
#include "base/taskgroup.hpp"

// The tray's Models submenu: which models the local Ollama has installed,
// which of them the agent serves, and a fixed set of entries to show them.
namespace tw {

inline constexpr std::size_t kModelSlots = 16;

struct modelRow {
  std::string Title;
  std::string Tooltip;
};

struct ModelsMenuRows {
  std::vector<modelRow> rows;
  std::size_t leftOut = 0;
  std::optional<modelRow> message;  // shown instead of rows
};

// The rows for the installed names (sorted by their bytes, at most slots of
// them) marked served or not, or the message row when Ollama did not answer
// or has nothing installed.
ModelsMenuRows modelsMenu(const std::vector<std::string>& installed,
                          const std::vector<std::string>& served, bool ollamaAnswered,
                          std::size_t slots);

// The title of the Models entry for the same inputs.
std::string modelsMenuTitle(const std::vector<std::string>& installed,
                            const std::vector<std::string>& served, bool ollamaAnswered);

// The submenu's entries, created once: a message row, the model rows and the
// overflow row, all hidden until render shows what they hold.
struct modelSlots {
  Systray* tray = nullptr;
  std::vector<TrayItem> items;
  TrayItem overflow = 0;
  TrayItem status = 0;

  // Fills the entries for the inputs; only titles, tooltips and visibility
  // change.
  void render(const std::vector<std::string>& installed, const std::vector<std::string>& served,
              bool ollamaAnswered) const;
};

// Adds the slots to the submenu of models (an entry of tray) and starts, in
// tasks, one click receiver per model row that calls onRowClick for each
// click, one click after the other.
modelSlots newModelSlots(Systray& tray, TrayItem models, TaskGroup& tasks,
                         std::function<void(const Context&)> onRowClick);

struct InstalledModels {
  std::vector<std::string> names;
  bool answered = false;
};

// Asks Ollama at ollamaBase for its models with a fresh client, within 4 s
// in all; any failure counts as Ollama not answering.
InstalledModels refreshInstalledModels(const Context& ctx, const std::string& ollamaBase);

}  // namespace tw
