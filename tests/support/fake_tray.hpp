#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/tray/tray_deps.hpp"
#include "support/ico_file.hpp"

// Stand-ins for what the tray helper reaches outside itself, for its tests.
namespace tw::testing {

// The start of every tooltip, and the ellipsis of several texts.
inline const std::string kTipTitle = "Corvane Hearthlink \xe2\x80\x94 ";
inline const std::string kEllipsis = "\xe2\x80\xa6";

inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The agent's answer to a pipe command.
inline ipcResponse answer(std::string state, std::string gpu = "",
                          std::vector<std::string> models = {}, std::string error = "") {
  ipcResponse r;
  r.State = std::move(state);
  r.GPU = std::move(gpu);
  r.Models = std::move(models);
  r.Error = std::move(error);
  return r;
}

// Stand-ins for everything outside the tray, recording what it asked of
// them. Status answers (to "status" and "fullscreen") are taken from a
// queue; the last one stays.
struct FakeTrayWorld {
  mutable std::mutex mu;
  std::vector<std::string> commands;
  std::map<std::string, Duration> limits;  // of the last dial of each command
  std::deque<Result<ipcResponse>> statuses{answer("connected", "RTX")};
  Result<ipcResponse> enroll = answer("connecting");
  Result<ipcResponse> other = answer("connected", "RTX");
  // An agent that predates "stats" by default.
  Result<RelayStatsSnapshot> stats = Unexpected(Error("unknown cmd: stats"));
  Result<bool> fullScreen = false;
  int installedCalls = 0;
  InstalledModels installed{{"b", "a"}, true};
  std::vector<std::string> opened;
  Error openErr;
  std::vector<std::string> pullWindows;
  Error pullErr;
  Result<std::string> exe = std::string("C:\\Program Files\\Tarnwick\\agent.exe");
  TrayDeps deps;

  FakeTrayWorld() {
    deps.dial = [this](const Context& ctx, std::string_view cmd) -> Result<ipcResponse> {
      std::lock_guard lock(mu);
      commands.emplace_back(cmd);
      if (auto d = ctx.deadline()) limits[std::string(cmd)] = *d - Clock::now();
      if (cmd == "status" || cmd == "fullscreen") {
        Result<ipcResponse> r = statuses.front();
        if (statuses.size() > 1) statuses.pop_front();
        return r;
      }
      return cmd == "enroll" ? enroll : other;
    };
    deps.dialStats = [this](const Context& ctx) {
      std::lock_guard lock(mu);
      commands.emplace_back("stats");
      if (auto d = ctx.deadline()) limits["stats"] = *d - Clock::now();
      return stats;
    };
    deps.fullScreenInFront = [this] {
      std::lock_guard lock(mu);
      return fullScreen;
    };
    deps.listInstalled = [this](const Context&) {
      std::lock_guard lock(mu);
      ++installedCalls;
      return installed;
    };
    deps.shellOpen = [this](std::string_view target) {
      std::lock_guard lock(mu);
      opened.emplace_back(target);
      return openErr;
    };
    deps.executablePath = [this] { return exe; };
    deps.startPullWindow = [this](const Context&, std::string_view path) {
      std::lock_guard lock(mu);
      pullWindows.emplace_back(path);
      return pullErr;
    };
    deps.icon = makeIco({{16, kIcoPng}});
  }
  FakeTrayWorld(const FakeTrayWorld&) = delete;
  FakeTrayWorld& operator=(const FakeTrayWorld&) = delete;

  std::vector<std::string> sent() const {
    std::lock_guard lock(mu);
    return commands;
  }
  int installedAsked() const {
    std::lock_guard lock(mu);
    return installedCalls;
  }
};

}  // namespace tw::testing
