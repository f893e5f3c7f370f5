/*
 * Checks AsyncSemaphore through Runtime::block_on. Permits go to waiters in the order they queued.
 * A Permit returns its count when it is reset or goes out of scope. A waiter that gives up,
 * through a StopFlag or a cancellation, leaves the queue without keeping a permit. The available()
 * checks at the end of each test show the count is back where it started.
 */
#include "core/async/semaphore.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <vector>

#include "core/async/runtime.hpp"
#include "core/async/task_group.hpp"
#include "core/async/time.hpp"
#include "tests/unit/core/async/owning_task.hpp"

namespace tovrel::async {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Both permits are held before any waiter runs, so all six spawned tasks must queue. Once both are
// released, each waiter holds its permit for 2 ms, and the order must match the spawn order 0 to
// 5.
TEST(AsyncSemaphore, FifoOrderAndCount) {
  Runtime rt(1);
  AsyncSemaphore sem(2);
  std::vector<int> order;
  rt.block_on([&]() -> Task<void> {
    auto a = sem.try_acquire();
    auto b = co_await sem.acquire();
    EXPECT_TRUE(a.has_value());
    EXPECT_EQ(sem.available(), 0u);
    TaskGroup group(co_await asio::this_coro::executor);
    for (int i = 0; i < 6; ++i) {
      group.spawn(testing::owning([&, i]() -> Task<VoidResult> {
        auto p = co_await sem.acquire();
        order.push_back(i);
        co_await sleep(2ms);
        co_return VoidResult{};
      }));
    }
    // 20 ms is long enough for all six to be queued; an empty order shows that none slipped past
    // the two held permits.
    co_await sleep(20ms);
    EXPECT_TRUE(order.empty());
    // Releasing both lets waiters 0 and 1 in; the other four follow as each earlier holder's
    // permit is dropped at the end of its task.
    a.reset();
    b.reset();
    EXPECT_TRUE((co_await group.join()).has_value());
  }());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(sem.available(), 2u);
}

// A waits with acquire_unless_stopped and B arrives later with a plain acquire. A must still come
// first, so checking the flag between waits must not move A behind B. The mutex guards order,
// which A and B may push to from different runtime threads.
TEST(AsyncSemaphore, PollingWaiterKeepsItsPlace) {
  Runtime rt(2);
  AsyncSemaphore sem(1);
  StopFlag stop;
  std::vector<char> order;
  std::mutex m;
  rt.block_on([&]() -> Task<void> {
    auto held = sem.try_acquire();
    TaskGroup group(rt.executor());
    group.spawn(testing::owning([&]() -> Task<VoidResult> {
      auto p = co_await sem.acquire_unless_stopped(stop);
      if (!p) {
        co_return fail(p.error());
      }
      std::lock_guard lock(m);
      order.push_back('A');
      co_return VoidResult{};
    }));
    co_await sleep(250ms);  // A has polled the flag twice meanwhile
    group.spawn(testing::owning([&]() -> Task<VoidResult> {
      auto p = co_await sem.acquire();
      std::lock_guard lock(m);
      order.push_back('B');
      co_return VoidResult{};
    }));
    co_await sleep(20ms);
    // Only this release lets anyone in, and by now A and B are both queued.
    held.reset();
    EXPECT_TRUE((co_await group.join()).has_value());
  }());
  EXPECT_EQ(order, (std::vector<char>{'A', 'B'}));
}

// Another task sets the flag after 30 ms while the main coroutine waits for the held permit; the
// wait must end with Cancelled well under a second.
TEST(AsyncSemaphore, StopEndsTheWaitWithCancelled) {
  Runtime rt(2);
  AsyncSemaphore sem(1);
  StopFlag stop;
  auto held = sem.try_acquire();
  const auto start = Clock::now();
  auto r = rt.block_on([&]() -> Task<Result<AsyncSemaphore::Permit>> {
    TaskGroup group(rt.executor());
    group.spawn(testing::owning([&]() -> Task<VoidResult> {
      co_await sleep(30ms);
      stop.set();
      co_return VoidResult{};
    }));
    auto p = co_await sem.acquire_unless_stopped(stop);
    co_await group.join();
    co_return p;
  }());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), CoreError::cancelled());
  EXPECT_LT(Clock::now() - start, 1s);
  // Had the stopped waiter kept its place in the queue, this release would go to it and
  // available() would stay 0.
  held.reset();
  EXPECT_EQ(sem.available(), 1u);  // the stopped waiter left the line
}

// With the flag set before the call, the acquire fails without taking any of the three free
// permits.
TEST(AsyncSemaphore, FlagSetBeforeWaitingIsCancelledAtOnce) {
  Runtime rt(1);
  AsyncSemaphore sem(3);
  StopFlag stop;
  stop.set();
  auto r = rt.block_on(sem.acquire_unless_stopped(stop));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(sem.available(), 3u);
}

// Stop is set just before the release, so the permit may reach A while A is stopping. A still
// reports cancelled, and the permit must pass on to B rather than be lost, leaving one available
// at the end.
TEST(AsyncSemaphore, PermitHandedOverWhenStoppedGoesToTheNext) {
  Runtime rt(2);
  AsyncSemaphore sem(1);
  StopFlag stop;
  std::atomic<bool> a_cancelled{false};
  std::atomic<bool> b_got{false};
  rt.block_on([&]() -> Task<void> {
    auto held = sem.try_acquire();
    TaskGroup group(rt.executor());
    group.spawn(testing::owning([&]() -> Task<VoidResult> {
      auto p = co_await sem.acquire_unless_stopped(stop);
      a_cancelled = !p.has_value();
      co_return VoidResult{};
    }));
    co_await sleep(20ms);
    group.spawn(testing::owning([&]() -> Task<VoidResult> {
      auto p = co_await sem.acquire();
      b_got = true;
      co_return VoidResult{};
    }));
    co_await sleep(20ms);
    // A is first in line and is handed the permit at the very moment the flag is set.
    stop.set();
    held.reset();
    EXPECT_TRUE((co_await group.join()).has_value());
  }());
  EXPECT_TRUE(a_cancelled.load());
  EXPECT_TRUE(b_got.load());
  EXPECT_EQ(sem.available(), 1u);
}

// first_of gives up on the plain acquire after 20 ms and returns no value; the permit released
// afterwards must not be swallowed by the abandoned waiter.
TEST(AsyncSemaphore, CancelledPlainWaitLeavesTheLine) {
  Runtime rt(2);
  AsyncSemaphore sem(1);
  auto held = sem.try_acquire();
  auto r = rt.block_on(first_of(sem.acquire(), 20ms));
  EXPECT_FALSE(r.has_value());
  held.reset();
  EXPECT_EQ(sem.available(), 1u);
}

}  // namespace
}  // namespace tovrel::async
