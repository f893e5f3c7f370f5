/*
 * Tests the transfer limits. normalize_transfer_limits turns TransferSettings into a download and
 * an upload DirectionLimiter plus upload gates, which hold permit pools and a pause deadline. A
 * DirectionLimiter is a token bucket whose pay(bytes, now) returns what it can grant at that
 * moment, and it also caps how many TransferSlots are held at once. The coroutines
 * throttle_bandwidth, acquire_transfer_slot, acquire_permit_unless_stopped and
 * wait_for_upload_pause wait on these under an async::Runtime and end with CoreError::cancelled()
 * once the StopFlag is set. after() sets flags or frees slots from a plain thread while a wait is
 * blocked.
 */
#include "core/limits/transfer_limits.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "core/async/runtime.hpp"

namespace tovrel::limits {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs `action` on a plain thread after `delay`, as a Ctrl-C or another transfer would.
std::jthread after(std::chrono::milliseconds delay, std::function<void()> action) {
  // A jthread joins when it is destroyed, so the action has run before the test's scope ends.
  return std::jthread([delay, action = std::move(action)] {
    std::this_thread::sleep_for(delay);
    action();
  });
}

TEST(NormalizeTransferLimits, BuildsBothDirectionsGatesAndNoPause) {
  // As the checks show: 100 active downloads are capped at 64, 0 uploads raised to 1, a download
  // rate of 0 means unlimited, and an upload rate of 20e9 is capped at 10485760000, which is 10000
  // × 1048576.
  auto limits = normalize_transfer_limits(TransferSettings{100, 0, 0, 20000000000ULL});
  EXPECT_FALSE(limits->download->limited());
  EXPECT_EQ(limits->download->max_active(), 64u);
  EXPECT_TRUE(limits->upload->limited());
  EXPECT_EQ(limits->upload->rate_bps(), 10485760000ULL);
  EXPECT_EQ(limits->upload->max_active(), 1u);
  EXPECT_EQ(limits->settings, (TransferSettings{64, 1, std::nullopt, 10485760000ULL}));
  EXPECT_EQ(limits->gates.file_starts.available(), 3u);
  EXPECT_EQ(limits->gates.hash_passes.available(), 2u);
  EXPECT_EQ(limits->gates.part_puts.available(), 24u);
  EXPECT_EQ(limits->gates.completions.available(), 12u);
  EXPECT_FALSE(limits->gates.pause_until().has_value());
}

// The bucket holds a tenth of a second's bytes and at least one: rate 100 holds 10, rate 5 holds 1
// rather than 0.5, and rate 1,000,000 holds 100,000.
TEST(DirectionLimiter, BucketHoldsATenthOfASecondAndAtLeastOneByte) {
  struct Row {
    std::uint64_t rate;
    double held;
  };
  for (Row row : {Row{100, 10}, Row{5, 1}, Row{1, 1}, Row{1000000, 100000}}) {
    auto built = Clock::now();
    DirectionLimiter limiter(row.rate, 1, built);
    // Asking an hour later still yields only the capacity, since refill never exceeds the bucket's
    // size.
    EXPECT_EQ(limiter.pay(1e12, built + 3600s), row.held) << row.rate;
    EXPECT_EQ(limiter.pay(1e12, built + 3600s), 0) << "the bucket is spent";
  }
}

TEST(DirectionLimiter, RefillsByElapsedTimeAndKeepsFractions) {
  auto built = Clock::now();
  DirectionLimiter limiter(1000, 1, built);
  // At 1000 bytes/s the bucket starts empty: 500 µs later it holds 0.5 byte, and a 1-byte request
  // gets that fraction rather than a rounded amount.
  EXPECT_DOUBLE_EQ(limiter.pay(1, built + 500us), 0.5);
  EXPECT_DOUBLE_EQ(limiter.pay(1, built + 1000us), 0.5);
  EXPECT_DOUBLE_EQ(limiter.pay(1, built), 0) << "a clock reading earlier adds nothing";
  EXPECT_DOUBLE_EQ(limiter.pay(3, built + 5ms), 3);
  EXPECT_DOUBLE_EQ(limiter.pay(10, built + 5ms), 2) << "what the last step left over";
}

TEST(DirectionLimiter, ContendedBucketNeverPassesMoreThanTheRate) {
  // Threads that drain the bucket at once: each refill must count a stretch of time only once,
  // whichever thread gets the lock first.
  constexpr double kRate = 1e9;
  auto built = Clock::now();
  DirectionLimiter limiter(static_cast<std::uint64_t>(kRate), 1, built);
  std::atomic<std::uint64_t> given{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        double mine = 0;
        // pay without a time reads the clock itself, so threads race on both the clock and the
        // bucket.
        for (int i = 0; i < 50000; ++i) mine += limiter.pay(1e18);
        given.fetch_add(static_cast<std::uint64_t>(mine));
      });
    }
  }
  // What the rate allows over the whole run since construction; the 0.1% slack covers summing in
  // double.
  double allowed = kRate * seconds_since(built);
  EXPECT_LE(static_cast<double>(given.load()), allowed * 1.001);
}

TEST(DirectionLimiter, UnlimitedLetsEverythingThrough) {
  DirectionLimiter limiter(std::nullopt, 1);
  EXPECT_EQ(limiter.pay(1e15, Clock::now()), 1e15);
}

// Each test gets a two-thread runtime and a StopFlag that starts unset.
class LimitsWithRuntime : public ::testing::Test {
 protected:
  async::Runtime rt{2};
  StopFlag stop;
};

TEST_F(LimitsWithRuntime, BandwidthPacesToTheRate) {
  auto limiter = std::make_shared<DirectionLimiter>(1000, 1);
  auto waits = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto start = Clock::now();
  // 300 bytes at 1000 bytes/s take about 0.3 s; the bounds leave room on both sides.
  auto r = rt.block_on(throttle_bandwidth(limiter, stop, 300, waits));
  double took = seconds_since(start);
  ASSERT_TRUE(r.has_value());
  EXPECT_GE(took, 0.18);
  EXPECT_LE(took, 0.6);
  EXPECT_GT(waits->load(), 5u) << "each 10 ms step that still owes counts";
}

TEST_F(LimitsWithRuntime, BandwidthUnlimitedReturnsAtOnce) {
  auto limiter = std::make_shared<DirectionLimiter>(std::nullopt, 1);
  auto waits = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto start = Clock::now();
  // Even 2^40 bytes pass at once with no waits when there is no rate.
  EXPECT_TRUE(rt.block_on(throttle_bandwidth(limiter, stop, 1ULL << 40, waits)).has_value());
  EXPECT_LT(seconds_since(start), 0.05);
  EXPECT_EQ(waits->load(), 0u);
}

TEST_F(LimitsWithRuntime, BandwidthStopFlag) {
  auto unlimited = std::make_shared<DirectionLimiter>(std::nullopt, 1);
  // Set before the call: owing 0 bytes succeeds, but owing 1 byte is cancelled even without a
  // rate.
  stop.set();
  EXPECT_TRUE(rt.block_on(throttle_bandwidth(unlimited, stop, 0)).has_value())
      << "nothing owed: the flag is not read";
  auto r = rt.block_on(throttle_bandwidth(unlimited, stop, 1));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), CoreError::cancelled());
}

TEST_F(LimitsWithRuntime, BandwidthWaitEndsWhenStopped) {
  // With max_active 1, a second try_acquire fails while first holds the slot.
  auto limiter = std::make_shared<DirectionLimiter>(10, 1);  // 1000 bytes would take 100 s
  auto start = Clock::now();
  auto setter = after(100ms, [this] { stop.set(); });
  auto r = rt.block_on(throttle_bandwidth(limiter, stop, 1000));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), CoreError::cancelled());
  EXPECT_LT(seconds_since(start), 0.5);
}

TEST_F(LimitsWithRuntime, SlotWaitsUntilOneIsReleased) {
  auto limiter = std::make_shared<DirectionLimiter>(std::nullopt, 1);
  auto first = TransferSlot::try_acquire(limiter);
  ASSERT_TRUE(first);
  EXPECT_FALSE(TransferSlot::try_acquire(limiter));
  auto start = Clock::now();
  auto releaser = after(200ms, [&first] { release_transfer_slot(*first); });
  // The slot is freed on another thread, and the waiting coroutine sees it at its next poll.
  auto second = rt.block_on(acquire_transfer_slot(limiter, stop));
  double took = seconds_since(start);
  ASSERT_TRUE(second.has_value());
  EXPECT_GE(took, 0.19);
  EXPECT_LE(took, 0.2 + 0.05 + 0.2);  // one 50 ms poll, with slack for a loaded machine
  EXPECT_EQ(limiter->active(), 1u);
  second->release();
  second->release();  // a second release gives back nothing more
  EXPECT_EQ(limiter->active(), 0u);
}

TEST_F(LimitsWithRuntime, SlotIsGivenBackOnceWhenMovedAndDropped) {
  auto limiter = std::make_shared<DirectionLimiter>(std::nullopt, 2);
  {
    auto a = rt.block_on(acquire_transfer_slot(limiter, stop));
    auto b = rt.block_on(acquire_transfer_slot(limiter, stop));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(limiter->active(), 2u);
    // After the move, a holds nothing; at scope end only b's slot is given back, so active falls
    // from 1 to 0.
    TransferSlot moved = std::move(*a);
    *b = std::move(moved);  // b's own slot goes back, a's moves in
    EXPECT_EQ(limiter->active(), 1u);
  }
  EXPECT_EQ(limiter->active(), 0u);
}

TEST_F(LimitsWithRuntime, SlotWaitEndsWhenStoppedAndTakesNothing) {
  auto limiter = std::make_shared<DirectionLimiter>(std::nullopt, 1);
  auto held = TransferSlot::try_acquire(limiter);
  auto start = Clock::now();
  auto setter = after(100ms, [this] { stop.set(); });
  auto r = rt.block_on(acquire_transfer_slot(limiter, stop));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), CoreError::cancelled());
  EXPECT_LT(seconds_since(start), 0.4);
  // A cancelled wait takes no slot: only held counts.
  EXPECT_EQ(limiter->active(), 1u);
}

TEST_F(LimitsWithRuntime, PermitsAreServedInArrivalOrder) {
  auto limits = normalize_transfer_limits(TransferSettings{});
  // Its two permits are both taken first, so the waiters must queue.
  auto& pool = limits->gates.hash_passes;
  auto a = pool.try_acquire();
  auto b = pool.try_acquire();
  ASSERT_TRUE(a && b);

  std::mutex order_mutex;
  std::vector<int> order;
  auto waiter = [&](int id) -> async::Task<Result<Permit>> {
    auto permit = co_await acquire_permit_unless_stopped(pool, stop);
    std::lock_guard lock(order_mutex);
    order.push_back(id);
    co_return permit;
  };
  auto first = boost::asio::co_spawn(rt.executor(), waiter(1), boost::asio::use_future);
  // The pauses let waiter 1 queue before waiter 2 arrives.
  std::this_thread::sleep_for(30ms);
  auto second = boost::asio::co_spawn(rt.executor(), waiter(2), boost::asio::use_future);
  std::this_thread::sleep_for(30ms);

  a->reset();
  ASSERT_EQ(first.wait_for(2s), std::future_status::ready);
  // The one freed permit went to waiter 1, the first in line.
  EXPECT_EQ(second.wait_for(150ms), std::future_status::timeout) << "still one permit short";
  b->reset();
  ASSERT_EQ(second.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_TRUE(first.get().has_value());
  EXPECT_TRUE(second.get().has_value());
  // a and b were reset, and the results from get() are dropped at the end of their statements, so
  // all permits are back.
  EXPECT_EQ(pool.available(), 2u) << "dropped permits went back";
}

TEST_F(LimitsWithRuntime, PermitWaitEndsWhenStoppedAndTakesNothing) {
  auto limits = normalize_transfer_limits(TransferSettings{});
  auto& pool = limits->gates.hash_passes;
  auto a = pool.try_acquire();
  auto b = pool.try_acquire();
  auto start = Clock::now();
  auto setter = after(150ms, [this] { stop.set(); });
  auto r = rt.block_on(acquire_permit_unless_stopped(pool, stop));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), CoreError::cancelled());
  EXPECT_LT(seconds_since(start), 0.5);
  a->reset();
  b->reset();
  EXPECT_EQ(pool.available(), 2u);
  // With the flag already set, a free permit is not taken either.
  EXPECT_FALSE(rt.block_on(acquire_permit_unless_stopped(pool, stop)).has_value());
  EXPECT_EQ(pool.available(), 2u);
}

TEST_F(LimitsWithRuntime, PermitFreedAfterTheStopGoesToTheNextWaiter) {
  auto limits = normalize_transfer_limits(TransferSettings{});
  auto& pool = limits->gates.hash_passes;
  auto a = pool.try_acquire();
  auto b = pool.try_acquire();
  ASSERT_TRUE(a && b);

  StopFlag other;
  auto first = boost::asio::co_spawn(rt.executor(), acquire_permit_unless_stopped(pool, stop),
                                     boost::asio::use_future);
  std::this_thread::sleep_for(30ms);
  // A second waiter on its own StopFlag, queued behind the first.
  auto second = boost::asio::co_spawn(rt.executor(), acquire_permit_unless_stopped(pool, other),
                                      boost::asio::use_future);
  std::this_thread::sleep_for(30ms);

  stop.set();
  a->reset();  // first in line, but its command was stopped
  // The freed permit passes over the stopped first waiter to the second.
  ASSERT_EQ(first.wait_for(2s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(2s), std::future_status::ready);
  auto cancelled = first.get();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error(), CoreError::cancelled());
  auto granted = second.get();
  ASSERT_TRUE(granted.has_value());
  EXPECT_EQ(pool.available(), 0u) << "b and the second waiter hold both";
  granted->reset();
  b->reset();
  EXPECT_EQ(pool.available(), 2u);
}

TEST(UploadPause, KeepsTheLaterDeadline) {
  UploadGates gates;
  EXPECT_EQ(gates.pause_left(), Clock::duration::zero());
  auto now = Clock::now();
  gates.extend_pause(30s, now);
  // now+1s+5s is before now+30s, so the deadline stays put.
  gates.extend_pause(5s, now + 1s);
  EXPECT_EQ(gates.pause_until(), now + 30s);
  gates.extend_pause(60s, now + 1s);
  // now+1s+60s is later, so it replaces the deadline.
  EXPECT_EQ(gates.pause_until(), now + 61s);
  EXPECT_EQ(gates.pause_left(now + 60s), 1s);
  EXPECT_EQ(gates.pause_left(now + 62s), Clock::duration::zero()) << "a past pause holds no one";

  auto limits = normalize_transfer_limits(TransferSettings{});
  // This form reads the clock itself; a shorter pause 5 s later does not move the deadline.
  extend_upload_pause(*limits, 30s);
  auto first = limits->gates.pause_until();
  extend_upload_pause(*limits, 5s);
  EXPECT_EQ(limits->gates.pause_until(), first);
}

TEST_F(LimitsWithRuntime, UploadStartsWaitOutThePause) {
  auto limits = normalize_transfer_limits(TransferSettings{});
  auto start = Clock::now();
  EXPECT_TRUE(rt.block_on(wait_for_upload_pause(limits->gates, stop)).has_value());
  EXPECT_LT(seconds_since(start), 0.05) << "no pause: no wait";

  // Both the pause and the wait accept the gates directly here, and the limits elsewhere.
  extend_upload_pause(limits->gates, 250ms);
  start = Clock::now();
  EXPECT_TRUE(rt.block_on(wait_for_upload_pause(limits->gates, stop)).has_value());
  double took = seconds_since(start);
  EXPECT_GE(took, 0.24);
  EXPECT_LT(took, 0.6);
}

TEST_F(LimitsWithRuntime, PauseWaitEndsWhenStopped) {
  auto limits = normalize_transfer_limits(TransferSettings{});
  // A 60 s pause would outlast the test; only the stop ends the wait.
  extend_upload_pause(limits->gates, 60s);
  auto start = Clock::now();
  auto setter = after(100ms, [this] { stop.set(); });
  auto r = rt.block_on(wait_for_upload_pause(limits, stop));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), CoreError::cancelled());
  EXPECT_LT(seconds_since(start), 0.5);
}

}  // namespace
}  // namespace tovrel::limits
