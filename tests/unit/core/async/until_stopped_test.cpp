#include "core/async/until_stopped.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "core/async/runtime.hpp"
#include "core/async/task_group.hpp"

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

// Races back to back until its group cancels it, counting the ones that ended.
Task<VoidResult> race_until_cancelled(std::atomic<int>& ended) {
  for (;;) {
    Result<int> r = co_await until_stopped(value_after(50us, 1), StopFlag{});
    if (!r) {
      co_return fail(std::move(r.error()));
    }
    ++ended;
  }
}

// How late a loaded machine (load 40 on 8 processors) may run a wake-up that is due. Upper bounds
// on the real clock add it: they catch a wait that runs on, not a late wake-up. The exact
// arithmetic of the polls is shown on virtual time below.
constexpr auto kLoadSlack = 1500ms;

// Runs task on a context of its own, only as far as it goes without waiting: poll() runs what is
// due and never waits for a timer. Nothing when the task did not end there (it slept), so "ends
// at once" holds however busy the machine is.
template <class T>
std::optional<T> result_without_waiting(Task<T> task) {
  std::optional<T> out;
  std::exception_ptr error;
  boost::asio::io_context ioc;
  boost::asio::co_spawn(ioc, std::move(task), [&out, &error](std::exception_ptr e, T value) {
    error = e;
    if (!e) {
      out.emplace(std::move(value));
    }
  });
  ioc.poll();
  if (error) {
    std::rethrow_exception(error);
  }
  return out;
}

// Virtual time for wait_unless_stopped_on: a sleep moves it on at once and is counted, and
// after_sleep lets a test act at the instant a sleep ends.
struct VirtualTime {
  using duration = Clock::duration;
  struct State {
    Clock::time_point now{};
    std::vector<duration> sleeps;
    std::function<void(Clock::time_point)> after_sleep;
  };
  std::shared_ptr<State> state = std::make_shared<State>();

  Clock::time_point now() const { return state->now; }
  Task<void> sleep(duration d) const {
    state->sleeps.push_back(d);
    state->now += d;
    if (state->after_sleep) {
      state->after_sleep(state->now);
    }
    co_return;
  }
};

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
  EXPECT_LT(took, 50ms + detail::kStopPollInterval + kLoadSlack);
}

// Cancels from the caller that cross the ends of races, many times over on several threads: each
// must reach a race still running or nothing at all (the sanitizer build watches the memory).
TEST(UntilStopped, CallerCancelsCrossingTheEndsOfRacesAreHarmless) {
  Runtime rt(4);
  std::atomic<int> ended{0};
  auto rounds = [&ended]() -> Task<void> {
    const Executor ex = co_await boost::asio::this_coro::executor;
    for (int round = 0; round < 300; ++round) {
      TaskGroup group(ex);
      for (int k = 0; k < 4; ++k) {
        group.spawn(race_until_cancelled(ended));
      }
      co_await sleep(std::chrono::microseconds(150 + 41 * (round % 13)));
      group.cancel();
      const VoidResult joined = co_await group.join();
      EXPECT_FALSE(joined);
    }
  };
  rt.block_on(rounds());
  EXPECT_GT(ended.load(), 0);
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
  EXPECT_EQ(rt.block_on(until_stopped(op(), stop)), Result<int>(fail(CoreError::cancelled())));
  EXPECT_FALSE(started);
  // At once: no poll is waited for.
  EXPECT_EQ(result_without_waiting(until_stopped(op(), stop)),
            Result<int>(fail(CoreError::cancelled())));
  EXPECT_FALSE(started);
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
  StopFlag stop;
  stop.set();
  for (const auto d : {Clock::duration::zero(), Clock::duration(3s)}) {
    EXPECT_EQ(result_without_waiting(wait_unless_stopped(d, stop)),
              VoidResult(fail(CoreError::cancelled())));
    VirtualTime time;
    EXPECT_EQ(result_without_waiting(detail::wait_unless_stopped_on(time, d, stop)),
              VoidResult(fail(CoreError::cancelled())));
    EXPECT_TRUE(time.state->sleeps.empty());
  }
}

TEST(WaitUnlessStopped, ZeroWaitReturnsAtOnce) {
  StopFlag stop;
  const auto r = result_without_waiting(wait_unless_stopped(Clock::duration::zero(), stop));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->has_value());
}

TEST(WaitUnlessStopped, EndsAfterTheDurationInWholePolls) {
  Runtime rt(2);
  StopFlag stop;
  const auto start = Clock::now();
  EXPECT_TRUE(rt.block_on(wait_unless_stopped(250ms, stop)).has_value());
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 300ms + kLoadSlack);
}

// The duration is over at the first poll at or after it; each poll is a step of 100 ms.
TEST(WaitUnlessStopped, PollsInWholeStepsUntilTheDurationHasPassed) {
  struct Case {
    Clock::duration d;
    std::size_t polls;
  };
  const std::vector<Case> cases = {{0ms, 0},   {1ms, 1},   {100ms, 1},
                                   {101ms, 2}, {250ms, 3}, {300ms, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(c.d).count());
    VirtualTime time;
    const auto r = result_without_waiting(detail::wait_unless_stopped_on(time, c.d, StopFlag()));
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->has_value());
    EXPECT_EQ(time.state->sleeps, std::vector<Clock::duration>(c.polls, detail::kStopPollInterval));
  }
}

TEST(WaitUnlessStopped, FlagSetDuringTheWaitEndsItWithinAPoll) {
  Runtime rt(2);
  StopFlag stop;
  const auto start = Clock::now();
  VoidResult r;
  {
    DelayedSet setter(stop, 1050ms);
    r = rt.block_on(wait_unless_stopped(10s, stop));
  }
  const auto took = Clock::now() - start;
  EXPECT_EQ(r, VoidResult(fail(CoreError::cancelled())));
  EXPECT_GE(took, 1050ms);
  EXPECT_LT(took, 1050ms + detail::kStopPollInterval + kLoadSlack);
}

// A flag set between two polls is seen at the next one, not later.
TEST(WaitUnlessStopped, FlagSetBetweenPollsIsSeenAtTheNextOne) {
  StopFlag stop;
  VirtualTime time;
  time.state->after_sleep = [stop](Clock::time_point now) {
    if (now >= Clock::time_point(1050ms)) {
      stop.set();
    }
  };
  EXPECT_EQ(result_without_waiting(detail::wait_unless_stopped_on(time, 3s, stop)),
            VoidResult(fail(CoreError::cancelled())));
  EXPECT_EQ(time.state->now, Clock::time_point(1100ms));
  EXPECT_EQ(time.state->sleeps.size(), 11U);
}

}  // namespace
}  // namespace tovrel::async
