/*
 * Tests KeepAwake against a backend that records its calls instead of touching the machine. The
 * test's thread takes and ends holds while the keeper calls the backend from a thread of its own,
 * so the two meet in a shared, locked Log. The recorded calls are then compared as a string, S for
 * a set and C for a clear. Where a call is due the tests wait for a count; where none should
 * follow they pause and look again.
 */
#include "agent/lending/keep_awake.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "support/log_capture.hpp"

namespace tw {
namespace {

using namespace std::chrono_literals;

// Records each call with the thread it came from; set() fails while told to.
class RecordingBackend final : public AwakeBackend {
 public:
  struct Call {
    bool set;
    std::thread::id thread;
  };
  // Shared between test and backend: the keeper owns the backend, and some tests still read the
  // calls after the keeper and its backend are gone. mu guards calls and failSet, as the keeper's
  // thread uses both.
  struct Log {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Call> calls;
    bool failSet = false;

    // Waits until n calls were made; the calls then.
    std::vector<Call> waitFor(std::size_t n) {
      std::unique_lock lock(mu);
      // A timeout isn't reported here: after 10 s the calls made so far are returned, so a missing
      // call fails the caller's comparison instead of hanging the test.
      cv.wait_for(lock, 10s, [&] { return calls.size() >= n; });
      return calls;
    }
    // The calls after a pause long enough for a wrong one to show.
    std::vector<Call> settled() {
      // Sleeps before taking the lock; holding it during the pause would block the very call this
      // is meant to catch.
      std::this_thread::sleep_for(100ms);
      std::lock_guard lock(mu);
      return calls;
    }
  };

  explicit RecordingBackend(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  Error set() override {
    std::lock_guard lock(log_->mu);
    log_->calls.push_back({true, std::this_thread::get_id()});
    log_->cv.notify_all();
    // The call is recorded before it is refused, so a failed set shows as an S like a successful
    // one.
    return log_->failSet ? Error("refused") : Error();
  }
  void clear() override {
    std::lock_guard lock(log_->mu);
    log_->calls.push_back({false, std::this_thread::get_id()});
    log_->cv.notify_all();
  }

 private:
  std::shared_ptr<Log> log_;
};

std::string pattern(const std::vector<RecordingBackend::Call>& calls) {
  std::string s;
  for (const auto& c : calls) s += c.set ? 'S' : 'C';
  return s;
}

// True if the calls share one thread and it isn't the caller's. An empty list passes, since
// front() is only reached inside the loop.
bool oneThread(const std::vector<RecordingBackend::Call>& calls) {
  for (const auto& c : calls) {
    if (c.thread != calls.front().thread || c.thread == std::this_thread::get_id()) return false;
  }
  return true;
}

TEST(KeepAwake, SetOnceWhileHeldClearedWhenTheLastHoldEnds) {
  auto log = std::make_shared<RecordingBackend::Log>();
  KeepAwake keeper(std::make_unique<RecordingBackend>(log));
  EXPECT_EQ(pattern(log->settled()), "");

  auto first = keeper.hold();
  EXPECT_EQ(pattern(log->waitFor(1)), "S");
  // Three holds are open after the next two lines; ending the first and releasing the plain
  // acquire leaves one, so no clear may come yet.
  keeper.acquire();
  auto third = keeper.hold();
  first.reset();
  keeper.release();
  EXPECT_EQ(pattern(log->settled()), "S");  // still held by the third

  third.reset();
  EXPECT_EQ(pattern(log->waitFor(2)), "SC");
  auto again = keeper.hold();
  auto calls = log->waitFor(3);
  EXPECT_EQ(pattern(calls), "SCS");
  EXPECT_TRUE(oneThread(calls)) << "set and clear must come from the keeper's own thread";
}

TEST(KeepAwake, DestroyedWhileHeldItClears) {
  auto log = std::make_shared<RecordingBackend::Log>();
  {
    KeepAwake keeper(std::make_unique<RecordingBackend>(log));
    keeper.acquire();
    // Waits for the set, so that the keeper is destroyed with something to clear.
    log->waitFor(1);
  }
  auto calls = log->settled();
  EXPECT_EQ(pattern(calls), "SC");
  EXPECT_TRUE(oneThread(calls));
}

TEST(KeepAwake, HoldsMoveWithoutReleasingTwice) {
  auto log = std::make_shared<RecordingBackend::Log>();
  KeepAwake keeper(std::make_unique<RecordingBackend>(log));
  KeepAwake::Hold outer;
  {
    auto inner = keeper.hold();
    log->waitFor(1);
    outer = std::move(inner);
  }
  EXPECT_EQ(pattern(log->settled()), "S");  // the moved-from hold released nothing
  KeepAwake::Hold moved(std::move(outer));
  // Resetting a hold that was moved from must not count as a release, or the lock would end while
  // moved still has it.
  outer.reset();
  EXPECT_EQ(pattern(log->settled()), "S");
  moved.reset();
  EXPECT_EQ(pattern(log->waitFor(2)), "SC");
}

TEST(KeepAwake, AFailedSetIsLoggedOnceAndTriedAgainAtTheNextHold) {
  testing::LogCapture capture;
  auto log = std::make_shared<RecordingBackend::Log>();
  log->failSet = true;
  KeepAwake keeper(std::make_unique<RecordingBackend>(log));
  keeper.acquire();
  log->waitFor(1);
  keeper.release();
  keeper.acquire();
  EXPECT_EQ(pattern(log->waitFor(2)), "SS");  // nothing was set, so nothing to clear
  keeper.release();
  EXPECT_EQ(capture.lines(), std::vector<std::string>{"keeping the machine awake: refused"});

  {
    // failSet is read on the keeper's thread under this same lock.
    std::lock_guard lock(log->mu);
    log->failSet = false;
  }
  keeper.acquire();
  EXPECT_EQ(pattern(log->waitFor(3)), "SSS");
  keeper.release();
  EXPECT_EQ(pattern(log->waitFor(4)), "SSSC");
  EXPECT_EQ(capture.lines().size(), 1u);
}

TEST(KeepAwake, ManyRequestThreadsLeaveNothingSet) {
  auto log = std::make_shared<RecordingBackend::Log>();
  {
    KeepAwake keeper(std::make_unique<RecordingBackend>(log));
    std::vector<std::jthread> requests;
    for (int t = 0; t < 4; ++t) {
      requests.emplace_back([&] {
        for (int i = 0; i < 2000; ++i) {
          auto hold = keeper.hold();
          if (i % 100 == 0) std::this_thread::yield();
        }
      });
    }
    requests.clear();  // joined
    // Back at zero: whatever was set is cleared without the keeper's end.
    auto calls = log->settled();
    EXPECT_TRUE(calls.empty() || !calls.back().set) << pattern(calls);
  }
  auto calls = log->settled();
  const std::string p = pattern(calls);
  // Brief holds may pass without a call of their own, so the number of calls is open and only
  // their shape is checked: SCSC passes, while SSC fails here and SCS fails the even-length check
  // below.
  for (std::size_t i = 0; i < p.size(); ++i) EXPECT_EQ(p[i], i % 2 == 0 ? 'S' : 'C') << p;
  EXPECT_EQ(p.size() % 2, 0u) << p;
  EXPECT_TRUE(calls.empty() || oneThread(calls));
}

}  // namespace
}  // namespace tw
