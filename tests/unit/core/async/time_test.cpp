/*
 * Checks the retry delay arithmetic and the timing helpers sleep, first_of and
 * sleep_retry_backoff. The expected delays follow a fixed rule: 500 ms doubled per attempt and
 * capped at 8000 ms. To that is added jitter of the sub-second nanoseconds modulo 251, in
 * milliseconds, with no jitter for a time before 1970.
 */
#include "core/async/time.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "core/async/runtime.hpp"

namespace tovrel::async {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using SysTime = std::chrono::system_clock::time_point;

TEST(RetryBackoffDelay, BaseShiftAndJitter) {
  // 300'000'000 ns into the second: 300000000 % 251 = 31 ms of jitter.
  const SysTime t = SysTime{} + 1'700'000'000s + 300'000'000ns;
  // Attempt 0 gives 500 + 31 = 531 ms and attempt 3 gives 4000 + 31. Attempt 4 already reaches the
  // 8000 ms cap, and attempt 40 stays there.
  const std::pair<std::uint32_t, milliseconds> cases[] = {{0, 531ms},  {1, 1031ms}, {2, 2031ms},
                                                          {3, 4031ms}, {4, 8031ms}, {40, 8031ms}};
  for (const auto& [n, d] : cases) {
    EXPECT_EQ(retry_backoff_delay(n, t), d) << n;
  }
  // Largest jitter: 999'999'999 % 251 = 186; never above 250.
  EXPECT_EQ(retry_backoff_delay(1, SysTime{} + 5s + 999'999'999ns), 1186ms);
  // 250'000'000 % 251 is 235, so this expects 8235 ms.
  EXPECT_EQ(retry_backoff_delay(4, SysTime{} + 5s + 250ms),
            8000ms + milliseconds{250'000'000 % 251});
}

// One second before the epoch plus 123'456'789 ns is still before 1970, so only the base delays
// are expected.
TEST(RetryBackoffDelay, NoJitterBefore1970) {
  const SysTime before = SysTime{} - 1s + 123'456'789ns;
  EXPECT_EQ(retry_backoff_delay(0, before), 500ms);
  EXPECT_EQ(retry_backoff_delay(1, before), 1000ms);
  EXPECT_EQ(retry_backoff_delay(40, before), 8000ms);
}

// Only a lower bound is checked, since a wake-up may come late.
TEST(Sleep, WaitsAtLeastTheDuration) {
  Runtime rt(2);
  const auto start = Clock::now();
  rt.block_on(sleep(30ms));
  EXPECT_GE(Clock::now() - start, 30ms);
}

TEST(FirstOf, OperationFirstGivesItsValue) {
  Runtime rt(2);
  auto r = rt.block_on(first_of(
      []() -> Task<int> {
        co_await sleep(5ms);
        co_return 5;
      }(),
      5s));
  EXPECT_EQ(r, std::optional<int>(5));
}

// The 20 ms timer wins: first_of returns no value, and the sleeping operation sees a system_error,
// showing it was cancelled rather than left running.
TEST(FirstOf, TimerFirstCancelsTheOperation) {
  Runtime rt(2);
  std::atomic<bool> op_cancelled{false};
  const auto start = Clock::now();
  auto r = rt.block_on(first_of(
      [&]() -> Task<int> {
        try {
          co_await sleep(10s);
        } catch (const boost::system::system_error&) {
          op_cancelled = true;
          throw;
        }
        co_return 1;
      }(),
      20ms));
  EXPECT_EQ(r, std::nullopt);
  EXPECT_TRUE(op_cancelled.load());
  EXPECT_LT(Clock::now() - start, 2s);
}

// An exception from the operation comes out of first_of and block_on instead of being turned into
// an empty result.
TEST(FirstOf, OperationFailureIsRethrown) {
  Runtime rt(2);
  EXPECT_THROW(rt.block_on(first_of(
                   []() -> Task<int> {
                     throw std::runtime_error("bad");
                     co_return 0;
                   }(),
                   5s)),
               std::runtime_error);
}

// Only a window of 500 ms to 1.5 s is checked, leaving room for jitter and a late wake-up.
TEST(SleepRetryBackoff, FirstAttemptWaitsAboutOneSecond) {
  Runtime rt(1);
  const auto start = Clock::now();
  rt.block_on(sleep_retry_backoff(0));
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 1500ms);
}

}  // namespace
}  // namespace tovrel::async
