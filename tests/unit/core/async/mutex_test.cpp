/*
 * Tests check that AsyncMutex hands the lock to waiters in arrival order, excludes coroutines
 * running on several worker threads, and has a guard that can be moved and released early. Locks
 * are taken with `co_await mutex.lock()` or `try_lock()`. Each returns a guard, and the lock is
 * held for as long as that guard lives. Spawned tasks go through `testing::owning` so their
 * captured state lives in the coroutine frame.
 */
#include "core/async/mutex.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

#include "core/async/runtime.hpp"
#include "core/async/task_group.hpp"
#include "core/async/time.hpp"
#include "tests/unit/core/async/owning_task.hpp"

namespace tovrel::async {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

TEST(AsyncMutex, WaitersGetTheLockInArrivalOrder) {
  Runtime rt(1);  // one worker: the waiters queue in the order they were spawned
  AsyncMutex mutex;
  std::vector<int> order;
  rt.block_on([&]() -> Task<void> {
    // try_lock returns an optional guard, and a second try while the first guard lives comes back
    // empty.
    auto held = mutex.try_lock();
    EXPECT_TRUE(held.has_value());
    EXPECT_FALSE(mutex.try_lock().has_value());
    TaskGroup group(co_await asio::this_coro::executor);
    for (int i = 0; i < 10; ++i) {
      group.spawn(testing::owning([&, i]() -> Task<VoidResult> {
        auto guard = co_await mutex.lock();
        order.push_back(i);
        co_await sleep(1ms);  // hold it across a suspension
        co_return VoidResult{};
      }));
    }
    // All ten tasks are now parked on the held lock, so none has recorded its number.
    co_await sleep(20ms);
    EXPECT_TRUE(order.empty());
    // Dropping the first guard releases the lock, and the waiters then take it one by one in spawn
    // order.
    held.reset();
    EXPECT_TRUE((co_await group.join()).has_value());
  }());
  ASSERT_EQ(order.size(), 10u);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
  }
}

TEST(AsyncMutex, ExcludesAcrossWorkerThreads) {
  Runtime rt(4);
  AsyncMutex mutex;
  std::atomic<int> inside{0};
  std::atomic<int> max_inside{0};
  long counter = 0;  // guarded by the mutex only
  rt.block_on([&]() -> Task<void> {
    TaskGroup group(rt.executor());
    for (int t = 0; t < 8; ++t) {
      group.spawn(testing::owning([&]() -> Task<VoidResult> {
        for (int i = 0; i < 300; ++i) {
          auto guard = co_await mutex.lock();
          // inside counts holders at once, and the CAS loop raises max_inside to the highest count
          // seen.
          const int now = ++inside;
          int m = max_inside.load();
          while (now > m && !max_inside.compare_exchange_weak(m, now)) {
          }
          const long c = counter;
          // The post lets the task resume on any worker between the read and the write. Without
          // exclusion, two holders could both read c and write c + 1, and the total would fall
          // short of 2400.
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
          counter = c + 1;
          --inside;
        }
        co_return VoidResult{};
      }));
    }
    EXPECT_TRUE((co_await group.join()).has_value());
  }());
  EXPECT_EQ(counter, 8 * 300);
  EXPECT_EQ(max_inside.load(), 1);
}

TEST(AsyncMutex, GuardMoveAndReset) {
  AsyncMutex mutex;
  auto g = mutex.try_lock();
  ASSERT_TRUE(g.has_value());
  // Moving out leaves *g empty but keeps the lock held until the new owner is reset.
  AsyncMutex::Guard moved = std::move(*g);
  EXPECT_FALSE(*g);
  EXPECT_TRUE(moved);
  EXPECT_FALSE(mutex.try_lock().has_value());
  moved.reset();
  EXPECT_TRUE(mutex.try_lock().has_value());
}

}  // namespace
}  // namespace tovrel::async
