#include "base/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tw {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  Context bg = Context::background();
  EXPECT_FALSE(bg.done());
  EXPECT_FALSE(bg.err());
  EXPECT_FALSE(bg.deadline());
  EXPECT_TRUE(bg.sleepFor(1ms));
}

TEST(Context, CancelEndsWithCanceledOnce) {
  auto [ctx, cancel] = withCancel(Context::background());
  EXPECT_FALSE(ctx.done());
  cancel();
  EXPECT_TRUE(ctx.done());
  EXPECT_TRUE(is(ctx.err(), errCanceled));
  EXPECT_EQ(ctx.err().message(), "context canceled");
  cancel();  // a second cancel changes nothing
  EXPECT_TRUE(isCanceled(ctx.err()));
}

TEST(Context, DeadlineEndsWithDeadlineExceeded) {
  auto [ctx, cancel] = withTimeout(Context::background(), 20ms);
  ASSERT_TRUE(ctx.deadline());
  ctx.wait();
  EXPECT_TRUE(isDeadlineExceeded(ctx.err()));
  EXPECT_EQ(ctx.err().message(), "context deadline exceeded");
  cancel();  // after the deadline the error stays
  EXPECT_TRUE(isDeadlineExceeded(ctx.err()));
}

TEST(Context, ZeroOrNegativeTimeoutIsAlreadyOver) {
  for (auto d : {Duration(0), Duration(-5ms)}) {
    auto [ctx, cancel] = withTimeout(Context::background(), d);
    ctx.wait();
    EXPECT_TRUE(isDeadlineExceeded(ctx.err()));
  }
}

TEST(Context, CancelBeforeDeadlineWins) {
  auto [ctx, cancel] = withTimeout(Context::background(), 50ms);
  cancel();
  std::this_thread::sleep_for(80ms);
  EXPECT_TRUE(isCanceled(ctx.err()));
}

TEST(Context, ParentEndPropagatesWithItsError) {
  auto [parent, cancelParent] = withTimeout(Context::background(), 10ms);
  auto [child, cancelChild] = withCancel(parent);
  auto [grandchild, cancelGrandchild] = withTimeout(child, 1h);
  grandchild.wait();
  EXPECT_TRUE(isDeadlineExceeded(child.err()));
  EXPECT_TRUE(isDeadlineExceeded(grandchild.err()));
  // The child's deadline is the parent's when that is earlier.
  EXPECT_EQ(grandchild.deadline(), parent.deadline());
}

TEST(Context, ChildOfEndedParentIsBornEnded) {
  auto [parent, cancel] = withCancel(Context::background());
  cancel();
  auto [child, cancelChild] = withTimeout(parent, 1h);
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(isCanceled(child.err()));
}

TEST(Context, ChildCancelLeavesParentAlone) {
  auto [parent, cancelParent] = withCancel(Context::background());
  auto [child, cancelChild] = withCancel(parent);
  cancelChild();
  EXPECT_TRUE(child.done());
  EXPECT_FALSE(parent.done());
}

TEST(Context, SleepForReturnsEarlyOnCancel) {
  auto [ctx, cancel] = withCancel(Context::background());
  std::jthread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  auto start = Clock::now();
  EXPECT_FALSE(ctx.sleepFor(10s));
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST(Context, OnDoneRunsOnceAtTheEndOrAtOnce) {
  auto [ctx, cancel] = withCancel(Context::background());
  std::atomic<int> calls{0};
  auto reg = onDone(ctx, [&] { ++calls; });
  EXPECT_EQ(calls, 0);
  cancel();
  cancel();
  EXPECT_EQ(calls, 1);
  auto late = onDone(ctx, [&] { ++calls; });
  EXPECT_EQ(calls, 2);
}

TEST(Context, OnDoneUnregisteredIsNotCalled) {
  auto [ctx, cancel] = withCancel(Context::background());
  std::atomic<int> calls{0};
  { auto reg = onDone(ctx, [&] { ++calls; }); }
  cancel();
  EXPECT_EQ(calls, 0);
}

TEST(Context, DroppingARegistrationWaitsForItsRunningCallback) {
  auto [ctx, cancel] = withCancel(Context::background());
  std::atomic<bool> started{false}, finished{false};
  auto reg = onDone(ctx, [&] {
    started = true;
    std::this_thread::sleep_for(100ms);
    finished = true;
  });
  std::jthread ender([c = cancel] { c(); });
  while (!started) std::this_thread::yield();
  reg.reset();
  // What the callback uses may be destroyed now: it has returned.
  EXPECT_TRUE(finished);
}

TEST(Context, CallbackMayDropItsOwnRegistration) {
  auto [ctx, cancel] = withCancel(Context::background());
  std::unique_ptr<ContextCallback> reg;
  std::atomic<bool> ran{false};
  reg = onDone(ctx, [&] {
    reg.reset();
    ran = true;
  });
  cancel();
  EXPECT_TRUE(ran);
  EXPECT_FALSE(reg);
}

TEST(Context, DeadlineFiresOnDoneWithoutAnyoneWaiting) {
  auto [ctx, cancel] = withTimeout(Context::background(), 10ms);
  std::atomic<bool> fired{false};
  auto reg = onDone(ctx, [&] { fired = true; });
  for (int i = 0; i < 500 && !fired; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(fired);
}

TEST(Context, ManyConcurrentChildrenAndCancels) {
  auto [root, cancelRoot] = withCancel(Context::background());
  std::vector<std::jthread> threads;
  std::atomic<int> ended{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, r = root] {
      for (int i = 0; i < 200; ++i) {
        auto [c, cancel] = withTimeout(r, std::chrono::microseconds(i % 7 * 50));
        std::atomic<bool> ran{false};
        auto reg = onDone(c, [&] {
          ++ended;
          ran = true;
        });
        if (i % 2) cancel();
        c.wait();
        // wait() may return before the ending thread has reached this
        // callback (it wakes waiters first); destroying the registration
        // then would rightly unregister it, so give it the time to run.
        for (int spin = 0; spin < 100000 && !ran; ++spin) std::this_thread::yield();
      }
    });
  }
  threads.clear();
  EXPECT_EQ(ended, 8 * 200);
  cancelRoot();
}

}  // namespace
}  // namespace tw
