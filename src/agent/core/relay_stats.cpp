/*
 * Keeps totals under one mutex: the event methods add to them, and snapshot copies them out and
 * fills in what is held apart, the per-model list and the connected time.
 */
#include "agent/core/relay_stats.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace tw {

RelayStats::RelayStats() : since_(SystemClock::now()) {
  counts_.Since = fmt::format("{:%Y-%m-%dT%H:%M:%SZ}",
                              std::chrono::floor<std::chrono::seconds>(since_));
}

void RelayStats::sessionStarted() {
  std::lock_guard lock(mu_);
  ++counts_.Sessions;
  sessionSince_ = Clock::now();
}

void RelayStats::sessionEnded(Duration connected) {
  std::lock_guard lock(mu_);
  connectedBefore_ += connected;
  sessionSince_.reset();
}

void RelayStats::requestRefused() {
  std::lock_guard lock(mu_);
  ++counts_.Refused;
}

void RelayStats::requestFinished(std::string_view model, RequestOutcome outcome,
                                 std::uint64_t chunks, std::uint64_t bytes) {
  std::lock_guard lock(mu_);
  // Added before the outcome is looked at, so failed and canceled requests count here too.
  counts_.Chunks += static_cast<std::int64_t>(chunks);
  counts_.Bytes += static_cast<std::int64_t>(bytes);
  switch (outcome) {
    case RequestOutcome::served: {
      ++counts_.Served;
      auto it = byModel_.find(model);
      // The lookup takes the string_view directly; a string is built only for a model's first
      // served request.
      if (it == byModel_.end()) it = byModel_.emplace(std::string(model), 0).first;
      ++it->second;
      break;
    }
    case RequestOutcome::failed:
      ++counts_.Failed;
      break;
    case RequestOutcome::canceled:
      ++counts_.Canceled;
      break;
  }
}

RelayStatsSnapshot RelayStats::snapshot() const {
  std::lock_guard lock(mu_);
  RelayStatsSnapshot s = counts_;
  for (const auto& [model, served] : byModel_) s.Models.push_back({model, served});
  Duration connected = connectedBefore_;
  // 90 s of ended sessions plus 30.6 s of the live one reports 120; the fraction is cut after
  // adding.
  if (sessionSince_) connected += Clock::now() - *sessionSince_;
  s.ConnectedSeconds = std::chrono::duration_cast<std::chrono::seconds>(connected).count();
  return s;
}

}  // namespace tw
