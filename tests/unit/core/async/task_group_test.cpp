/*
 * Checks TaskGroup. join waits for every spawned task and returns success or the first failure,
 * and a failure or cancel() stops the remaining tasks. An exception inside a task becomes an Other
 * error, and a cancelled joiner still waits for its tasks. Each test drives the group from a
 * coroutine passed to Runtime::block_on.
 */
#include "core/async/task_group.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "core/async/runtime.hpp"
#include "core/async/time.hpp"
#include "tests/unit/core/async/owning_task.hpp"

namespace tovrel::async {
namespace {

using namespace std::chrono_literals;

// Twenty tasks sleep 0 to 4 ms (i % 5); done reaching 20 shows join returned only after the last
// of them.
TEST(TaskGroup, JoinWaitsForEveryTask) {
  Runtime rt(4);
  std::atomic<int> done{0};
  auto r = rt.block_on([&]() -> Task<VoidResult> {
    TaskGroup group(rt.executor());
    for (int i = 0; i < 20; ++i) {
      group.spawn(testing::owning([&, i]() -> Task<VoidResult> {
        co_await sleep(std::chrono::milliseconds(i % 5));
        ++done;
        co_return VoidResult{};
      }));
    }
    co_return co_await group.join();
  }());
  EXPECT_TRUE(r.has_value());
  EXPECT_EQ(done.load(), 20);
}

// Five tasks sleep 10 s and a sixth fails after 10 ms. join must return that failure, and the run
// ending under 2 s shows the sleepers were cut short rather than awaited to the end.
TEST(TaskGroup, FirstFailureCancelsTheRest) {
  Runtime rt(4);
  std::atomic<int> cancelled{0};
  const auto start = Clock::now();
  auto r = rt.block_on([&]() -> Task<VoidResult> {
    TaskGroup group(rt.executor());
    for (int i = 0; i < 5; ++i) {
      group.spawn(testing::owning([&]() -> Task<VoidResult> {
        try {
          co_await sleep(10s);
        } catch (const boost::system::system_error&) {
          // A cancelled sleep surfaces as a boost system_error; rethrowing lets the cancellation
          // carry on out of the task after it is counted.
          ++cancelled;
          throw;
        }
        co_return VoidResult{};
      }));
    }
    group.spawn([]() -> Task<VoidResult> {
      co_await sleep(10ms);
      co_return fail(CoreError::api(500, "BOOM", "m"));
    }());
    co_return co_await group.join();
  }());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), CoreError::api(500, "BOOM", "m"));
  EXPECT_EQ(cancelled.load(), 5);  // join waited for each of them
  EXPECT_LT(Clock::now() - start, 2s);
}

// A thrown exception is not rethrown by join; its what() text is wrapped as Other("task panicked:
// ...").
TEST(TaskGroup, ExceptionIsAPanic) {
  Runtime rt(2);
  auto r = rt.block_on([&]() -> Task<VoidResult> {
    TaskGroup group(rt.executor());
    group.spawn([]() -> Task<VoidResult> {
      throw std::runtime_error("boom");
      // The unreachable co_return is what makes the lambda a coroutine, so the throw happens
      // inside the running task rather than when the task is created.
      co_return VoidResult{};
    }());
    co_return co_await group.join();
  }());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), CoreError::other("task panicked: boom"));
}

// Cancelling while three tasks sleep makes join report Cancelled rather than success.
TEST(TaskGroup, CancelEndsSleepersAsCancelled) {
  Runtime rt(2);
  auto r = rt.block_on([&]() -> Task<VoidResult> {
    TaskGroup group(rt.executor());
    for (int i = 0; i < 3; ++i) {
      group.spawn([]() -> Task<VoidResult> {
        co_await sleep(10s);
        co_return VoidResult{};
      }());
    }
    co_await sleep(10ms);
    group.cancel();
    // Spawned after the cancel: never runs.
    group.spawn([]() -> Task<VoidResult> {
      ADD_FAILURE() << "ran after cancel";
      co_return VoidResult{};
    }());
    co_return co_await group.join();
  }());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), CoreError::cancelled());
}

// A failure cancels the group from a worker thread while the spawner keeps adding tasks: a task
// whose start is still queued when the cancel reaches it must end as Cancelled inside the group,
// never as an exception thrown out of a worker thread (which aborts the process).
TEST(TaskGroup, CancelRacingWithSpawnsStaysInsideTheGroup) {
  // Repeated 300 times on four threads, because the cancel from the first failure only sometimes
  // meets starts that are still queued. Every round must end with that io failure, never
  // Cancelled, and the process must not abort.
  Runtime rt(4);
  for (int round = 0; round < 300; ++round) {
    auto r = rt.block_on([&]() -> Task<VoidResult> {
      TaskGroup group(rt.executor());
      group.spawn([]() -> Task<VoidResult> { co_return fail(CoreError::io("disk gone")); }());
      for (int i = 0; i < 40; ++i) {
        group.spawn([]() -> Task<VoidResult> { co_return VoidResult{}; }());
      }
      co_return co_await group.join();
    }());
    ASSERT_EQ(r, VoidResult(fail(CoreError::io("disk gone")))) << "round " << round;
  }
}

// With nothing spawned, join has nothing to wait for and returns success.
TEST(TaskGroup, JoinOfAnEmptyGroupSucceeds) {
  Runtime rt(1);
  auto r = rt.block_on([&]() -> Task<VoidResult> {
    TaskGroup group(rt.executor());
    co_return co_await group.join();
  }());
  EXPECT_TRUE(r.has_value());
}

// The 20 ms timer cancels the joining coroutine. Its join still waits until each of the three
// tasks has unwound, which the Count destructors record, and then yields Cancelled.
TEST(TaskGroup, CancelledJoinerStillWaitsForItsTasks) {
  Runtime rt(2);
  std::atomic<int> ended{0};
  auto r = rt.block_on(first_of(
      [&]() -> Task<VoidResult> {
        TaskGroup group(rt.executor());
        for (int i = 0; i < 3; ++i) {
          group.spawn(testing::owning([&]() -> Task<VoidResult> {
            struct Count {
              std::atomic<int>& n;
              ~Count() { ++n; }
            } count{ended};
            co_await sleep(10s);
            co_return VoidResult{};
          }));
        }
        co_return co_await group.join();
      }(),
      20ms));
  // The joiner's own result arrives after the timer has won, so it is kept.
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, VoidResult(fail(CoreError::cancelled())));
  EXPECT_EQ(ended.load(), 3);
}

}  // namespace
}  // namespace tovrel::async
