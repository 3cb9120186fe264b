#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "agent/core/relay_events.hpp"
#include "base/error.hpp"

// Keeping the machine awake while it works for someone: a machine that falls
// asleep by idleness halfway through an answer loses the request. Only
// sleep by idleness is held off: a sleep the owner asks for (the start
// menu, the lid, the power button) still happens.
namespace tw {

// How the system is told. Every call comes from one thread, the keeper's
// own: Windows keeps the request per thread.
class AwakeBackend {
 public:
  virtual ~AwakeBackend() = default;
  // Starts keeping the machine awake.
  virtual Error set() = 0;
  // Stops it; only called after a set() that succeeded.
  virtual void clear() = 0;
  // Whether the system can be told at all, asked once at start so that a
  // machine where it cannot says so then, not in the middle of the first
  // request. Called before the keeper's thread starts.
  virtual Error probe() { return {}; }
};

// The system's way: SetThreadExecutionState on Windows; on Linux an
// inhibitor lock of systemd-logind on the system bus (busAddress empty), or
// on the bus at busAddress (a D-Bus address, for tests). Where logind
// cannot be reached (a container, no D-Bus) the first set() says so and
// later ones do nothing.
std::unique_ptr<AwakeBackend> systemAwakeBackend(std::string busAddress = {});

// A count of holders; while it is above zero the machine is kept awake. A
// thread of its own makes and takes back the system's request as the count
// crosses zero, so the request is made and cleared by one thread however
// many request threads come and go, and is gone once the count is back at
// zero or the keeper is destroyed. acquire() and release() cost a few atomic
// operations when the count does not cross zero, and never wait for the
// system. A set() that fails is tried again when the count next rises from
// zero, and logged once until one succeeds.
class KeepAwake {
 public:
  explicit KeepAwake(std::unique_ptr<AwakeBackend> backend);
  ~KeepAwake();
  KeepAwake(const KeepAwake&) = delete;
  KeepAwake& operator=(const KeepAwake&) = delete;

  // Every release() ends an acquire(), and every hold ends before the
  // keeper does.
  void acquire();
  void release();

  // One hold, released when the token is destroyed.
  class Hold {
   public:
    Hold() = default;
    explicit Hold(KeepAwake& keeper) : keeper_(&keeper) { keeper_->acquire(); }
    ~Hold() { reset(); }
    Hold(Hold&& other) noexcept : keeper_(std::exchange(other.keeper_, nullptr)) {}
    Hold& operator=(Hold&& other) noexcept {
      if (this != &other) {
        reset();
        keeper_ = std::exchange(other.keeper_, nullptr);
      }
      return *this;
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    void reset() {
      if (keeper_) std::exchange(keeper_, nullptr)->release();
    }

   private:
    KeepAwake* keeper_ = nullptr;
  };
  [[nodiscard]] Hold hold() { return Hold(*this); }

 private:
  void run();

  std::unique_ptr<AwakeBackend> backend_;
  bool probeFailed_ = false;
  std::atomic<std::size_t> count_{0};
  std::mutex mu_;
  std::condition_variable changed_;
  std::uint64_t crossings_ = 0;  // holds that started from zero; under mu_
  bool stopping_ = false;        // under mu_
  std::thread owner_;
};

// Keeps the machine awake from the start of each relayed request to its end.
class AwakeWhileServing final : public RelayEvents {
 public:
  explicit AwakeWhileServing(KeepAwake& keeper) : keeper_(keeper) {}
  void requestStarted(std::string_view) override { keeper_.acquire(); }
  void requestFinished(std::string_view, RequestOutcome, std::uint64_t, std::uint64_t) override {
    keeper_.release();
  }

 private:
  KeepAwake& keeper_;
};

}  // namespace tw
