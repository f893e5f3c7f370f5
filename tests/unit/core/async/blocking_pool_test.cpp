#include "core/async/blocking_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

namespace tovrel::async {
namespace {

using namespace std::chrono_literals;

TEST(BlockingPool, OneThreadRunsJobsInOrder) {
  std::vector<int> order;
  std::mutex m;
  {
    BlockingPool pool(1);
    for (int i = 0; i < 50; ++i) {
      pool.post([&, i] {
        std::lock_guard lock(m);
        order.push_back(i);
      });
    }
  }  // the destructor runs what is queued
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
  }
}

TEST(BlockingPool, GrowsUpToTheMaximumThenQueues) {
  BlockingPool pool(3);
  std::latch release(1);
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  std::atomic<int> done{0};
  for (int i = 0; i < 8; ++i) {
    pool.post([&] {
      const int now = ++running;
      int p = peak.load();
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      release.wait();
      --running;
      ++done;
    });
  }
  EXPECT_LE(pool.thread_count(), 3u);
  // Three jobs get to run however slowly a loaded machine starts the threads; a fourth, were the
  // pool to start one, gets a while to show itself.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (running.load() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(running.load(), 3);
  release.count_down();
  while (done.load() < 8) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(peak.load(), 3);
}

TEST(BlockingPool, IdleThreadsEnd) {
  BlockingPool pool(4, 30ms);
  std::atomic<int> done{0};
  for (int i = 0; i < 4; ++i) {
    pool.post([&] { ++done; });
  }
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (pool.thread_count() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(done.load(), 4);
  EXPECT_EQ(pool.thread_count(), 0u);
  // And it starts again on demand.
  std::latch ran(1);
  pool.post([&] { ran.count_down(); });
  ran.wait();
}

}  // namespace
}  // namespace tovrel::async
