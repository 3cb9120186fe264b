#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/context.hpp"

namespace tw {

// How a relayed request ended.
enum class RequestOutcome {
  served,    // "end" sent
  failed,    // "err" sent: Ollama's error, a time limit, an operation or model refused
  canceled,  // the broker canceled it, or the session ended under it
};

// What the relay tells about its work, for whoever keeps count or acts on
// it (what was lent, keeping the machine awake). Called from the session's
// threads; implementations must be cheap and must not block.
class RelayEvents {
 public:
  virtual ~RelayEvents() = default;
  // A session began (the broker welcomed the agent) or ended after it was
  // connected this long.
  virtual void sessionStarted() {}
  virtual void sessionEnded(Duration connected) { (void)connected; }
  // A request refused because every slot was busy (or the agent steps
  // aside).
  virtual void requestRefused() {}
  // A request admitted for model, and its end with the chunks and bytes of
  // Ollama's answer that were relayed.
  virtual void requestStarted(std::string_view model) { (void)model; }
  virtual void requestFinished(std::string_view model, RequestOutcome outcome,
                               std::uint64_t chunks, std::uint64_t bytes) {
    (void)model, (void)outcome, (void)chunks, (void)bytes;
  }
};

// Hands every event to each of a list of receivers, in order.
class RelayEventsList final : public RelayEvents {
 public:
  explicit RelayEventsList(std::vector<RelayEvents*> receivers) : receivers_(std::move(receivers)) {}

  void sessionStarted() override {
    for (auto* r : receivers_) r->sessionStarted();
  }
  void sessionEnded(Duration connected) override {
    for (auto* r : receivers_) r->sessionEnded(connected);
  }
  void requestRefused() override {
    for (auto* r : receivers_) r->requestRefused();
  }
  void requestStarted(std::string_view model) override {
    for (auto* r : receivers_) r->requestStarted(model);
  }
  void requestFinished(std::string_view model, RequestOutcome outcome, std::uint64_t chunks,
                       std::uint64_t bytes) override {
    for (auto* r : receivers_) r->requestFinished(model, outcome, chunks, bytes);
  }

 private:
  std::vector<RelayEvents*> receivers_;
};

}  // namespace tw
