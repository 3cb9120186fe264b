#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/core/relay_events.hpp"

namespace tw {

// Requests served for one model.
struct ModelServed {
  std::string Model;
  std::int64_t Served = 0;
};

// What the agent has lent since it started: the pipe's "stats" answer.
// Process-lifetime counts; nothing of it is stored.
struct RelayStatsSnapshot {
  std::string Since;  // when the agent started, UTC, 2025-01-31T14:05:09Z
  std::int64_t Sessions = 0;
  std::int64_t Served = 0;
  std::int64_t Refused = 0;
  std::int64_t Failed = 0;
  std::int64_t Canceled = 0;
  std::int64_t Chunks = 0;
  std::int64_t Bytes = 0;
  std::vector<ModelServed> Models;  // by name
  std::int64_t ConnectedSeconds = 0;  // the live session's time included
};

// Counts what the relay reports. Safe from any thread.
class RelayStats final : public RelayEvents {
 public:
  using SystemClock = std::chrono::system_clock;

  RelayStats();

  void sessionStarted() override;
  void sessionEnded(Duration connected) override;
  void requestRefused() override;
  void requestFinished(std::string_view model, RequestOutcome outcome, std::uint64_t chunks,
                       std::uint64_t bytes) override;

  RelayStatsSnapshot snapshot() const;
  // When counting began (the agent's start).
  SystemClock::time_point since() const noexcept { return since_; }

 private:
  const SystemClock::time_point since_;
  mutable std::mutex mu_;
  RelayStatsSnapshot counts_;
  std::map<std::string, std::int64_t, std::less<>> byModel_;
  Duration connectedBefore_{0};
  std::optional<Clock::time_point> sessionSince_;
};

}  // namespace tw
