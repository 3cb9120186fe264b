#include "base/taskgroup.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <system_error>
#include <thread>

namespace tw {
namespace {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& cond, Duration limit = 5s) {
  auto until = Clock::now() + limit;
  while (!cond()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(TaskGroup, DestructionCancelsEveryTaskAndWaitsForIt) {
  std::atomic<int> ended{0};
  {
    TaskGroup group(Context::background());
    for (int i = 0; i < 3; ++i) {
      ASSERT_FALSE(group.spawn([&](const Context& ctx) {
        ctx.wait();
        EXPECT_TRUE(isCanceled(ctx.err()));
        std::this_thread::sleep_for(20ms);  // still waited for
        ++ended;
      }));
    }
    EXPECT_EQ(group.running(), 3u);
  }
  EXPECT_EQ(ended, 3);
}

TEST(TaskGroup, ParentEndReachesTheTasks) {
  auto [parent, cancelParent] = withCancel(Context::background());
  TaskGroup group(parent);
  std::atomic<bool> saw{false};
  ASSERT_FALSE(group.spawn([&](const Context& ctx) {
    ctx.wait();
    saw = true;
  }));
  cancelParent();
  group.join();
  EXPECT_TRUE(saw);
  EXPECT_EQ(group.running(), 0u);
}

TEST(TaskGroup, FinishedTasksAreReapedAndJoinDoesNotCancel) {
  TaskGroup group(Context::background());
  std::atomic<int> runs{0};
  for (int i = 0; i < 50; ++i) {
    ASSERT_FALSE(group.spawn([&](const Context& ctx) {
      EXPECT_FALSE(ctx.done());
      ++runs;
    }));
  }
  group.join();
  EXPECT_EQ(runs, 50);
  EXPECT_EQ(group.running(), 0u);
  EXPECT_FALSE(group.context().done());
  // The group goes on after a join.
  ASSERT_FALSE(group.spawn([&](const Context&) { ++runs; }));
  EXPECT_TRUE(eventually([&] { return runs == 51 && group.running() == 0; }));
}

TEST(TaskGroup, TaskSpawnedAfterCancelStartsCancelled) {
  TaskGroup group(Context::background());
  group.cancel();
  std::atomic<bool> done{false};
  ASSERT_FALSE(group.spawn([&](const Context& ctx) { done = ctx.done(); }));
  group.join();
  EXPECT_TRUE(done);
}

TEST(TaskGroup, ThreadThatCannotStartIsAnErrorAndRunsNothing) {
  std::atomic<int> attempts{0};
  TaskGroup group(Context::background(), [&](std::function<void()> fn) -> std::jthread {
    if (attempts++ == 0) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    return std::jthread(std::move(fn));
  });
  std::atomic<int> runs{0};
  Error err = group.spawn([&](const Context&) { ++runs; });
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("starting a task: ", 0), 0u) << err.message();
  EXPECT_EQ(group.running(), 0u);
  ASSERT_FALSE(group.spawn([&](const Context&) { ++runs; }));
  group.join();
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace tw
