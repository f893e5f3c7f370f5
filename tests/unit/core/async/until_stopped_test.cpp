#include "core/async/until_stopped.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/system/system_error.hpp>
#include <thread>

#include "core/async/runtime.hpp"

namespace tovrel::async {
namespace {

using namespace std::chrono_literals;

Task<Result<int>> value_after(Clock::duration d, int v) {
  co_await sleep(d);
  co_return v;
}

Task<Result<int>> failure_after(Clock::duration d) {
  co_await sleep(d);
  co_return fail(CoreError::io("disk gone"));
}

// Sets the flag from another thread after d, as a Ctrl-C would.
class DelayedSet {
 public:
  DelayedSet(StopFlag stop, Clock::duration d)
      : thread_([stop, d] {
          std::this_thread::sleep_for(d);
          stop.set();
        }) {}
  ~DelayedSet() { thread_.join(); }

 private:
  std::thread thread_;
};

TEST(UntilStopped, GivesTheOperationsResult) {
  Runtime rt(2);
  StopFlag stop;
  EXPECT_EQ(rt.block_on(until_stopped(value_after(5ms, 7), stop)), Result<int>(7));
  // Longer than a poll: the poll does not end the wait on its own.
  EXPECT_EQ(rt.block_on(until_stopped(value_after(250ms, 8), stop)), Result<int>(8));
  EXPECT_EQ(rt.block_on(until_stopped(failure_after(5ms), stop)),
            Result<int>(fail(CoreError::io("disk gone"))));
  EXPECT_FALSE(stop.is_set());
}

TEST(UntilStopped, VoidResults) {
  Runtime rt(2);
  StopFlag stop;
  auto op = []() -> Task<VoidResult> { co_return VoidResult{}; };
  EXPECT_TRUE(rt.block_on(until_stopped(op(), stop)).has_value());
  stop.set();
  EXPECT_EQ(rt.block_on(until_stopped(op(), stop)), VoidResult(fail(CoreError::cancelled())));
}

TEST(UntilStopped, FlagSetDuringTheOperationCancelsItPromptly) {
  Runtime rt(2);
  StopFlag stop;
  std::atomic<bool> op_cancelled{false};
  std::atomic<bool> op_went_on{false};
  auto op = [&]() -> Task<Result<int>> {
    try {
      co_await sleep(10s);
    } catch (const boost::system::system_error&) {
      op_cancelled = true;
      throw;
    }
    op_went_on = true;
    co_return 1;
  };
  const auto start = Clock::now();
  Result<int> r;
  {
    DelayedSet setter(stop, 50ms);
    r = rt.block_on(until_stopped(op(), stop));
  }
  const auto took = Clock::now() - start;
  EXPECT_EQ(r, Result<int>(fail(CoreError::cancelled())));
  EXPECT_TRUE(op_cancelled.load());
  EXPECT_FALSE(op_went_on.load());
  EXPECT_GE(took, 50ms);
  EXPECT_LT(took, 250ms);
}

// An operation that turns the cancellation into an error of its own still ends as Cancelled.
TEST(UntilStopped, OperationsOwnFailureOnCancelIsCancelled) {
  Runtime rt(2);
  StopFlag stop;
  auto op = []() -> Task<Result<int>> {
    try {
      co_await sleep(10s);
    } catch (const boost::system::system_error&) {
      co_return fail(CoreError::network("aborted"));
    }
    co_return 1;
  };
  DelayedSet setter(stop, 20ms);
  EXPECT_EQ(rt.block_on(until_stopped(op(), stop)), Result<int>(fail(CoreError::cancelled())));
}

TEST(UntilStopped, FlagAlreadySetNeverStartsTheOperation) {
  Runtime rt(2);
  StopFlag stop;
  stop.set();
  bool started = false;
  auto op = [&]() -> Task<Result<int>> {
    started = true;
    co_return 1;
  };
  const auto start = Clock::now();
  EXPECT_EQ(rt.block_on(until_stopped(op(), stop)), Result<int>(fail(CoreError::cancelled())));
  EXPECT_FALSE(started);
  EXPECT_LT(Clock::now() - start, 50ms);
}

TEST(UntilStopped, ExceptionOfTheOperationIsRethrown) {
  Runtime rt(2);
  StopFlag stop;
  auto op = []() -> Task<Result<int>> {
    throw std::runtime_error("bad");
    co_return 0;
  };
  EXPECT_THROW(rt.block_on(until_stopped(op(), stop)), std::runtime_error);
}

TEST(WaitUnlessStopped, FlagAlreadySetReturnsAtOnceEvenForZero) {
  Runtime rt(2);
  StopFlag stop;
  stop.set();
  for (const auto d : {Clock::duration::zero(), Clock::duration(3s)}) {
    const auto start = Clock::now();
    EXPECT_EQ(rt.block_on(wait_unless_stopped(d, stop)), VoidResult(fail(CoreError::cancelled())));
    EXPECT_LT(Clock::now() - start, 50ms);
  }
}

TEST(WaitUnlessStopped, ZeroWaitReturnsAtOnce) {
  Runtime rt(2);
  StopFlag stop;
  const auto start = Clock::now();
  EXPECT_TRUE(rt.block_on(wait_unless_stopped(Clock::duration::zero(), stop)).has_value());
  EXPECT_LT(Clock::now() - start, 50ms);
}

TEST(WaitUnlessStopped, EndsAfterTheDurationInWholePolls) {
  Runtime rt(2);
  StopFlag stop;
  const auto start = Clock::now();
  EXPECT_TRUE(rt.block_on(wait_unless_stopped(250ms, stop)).has_value());
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 500ms);
}

TEST(WaitUnlessStopped, FlagSetDuringTheWaitEndsItWithinAPoll) {
  Runtime rt(2);
  StopFlag stop;
  const auto start = Clock::now();
  VoidResult r;
  {
    DelayedSet setter(stop, 1050ms);
    r = rt.block_on(wait_unless_stopped(3s, stop));
  }
  const auto took = Clock::now() - start;
  EXPECT_EQ(r, VoidResult(fail(CoreError::cancelled())));
  EXPECT_GE(took, 1050ms);
  EXPECT_LT(took, 1300ms);
}

}  // namespace
}  // namespace tovrel::async
