/*
 * Tests drive `retry<T>` with scripted attempts and sleeps that are recorded instead of slept.
 * That lets each test check which attempts ran, what the loop returned and which waits it chose.
 * The fixture's `rule()` replaces the sleep with `recorded_sleep`. `run()` feeds
 * `scripted_attempt` to the loop on a single-worker runtime. The cases cover the back-off formula,
 * giving up, errors that end the loop at once, a wider retry test, a wait named by the error, stop
 * flags, no attempt limit and the default real sleep.
 */
#include "core/async/retry.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/async/runtime.hpp"

namespace tovrel::async {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// What the attempts of one run answer, and what the loop did with them.
struct Script {
  std::vector<CoreError> failures;  // attempt n fails with failures[n-1], later attempts succeed
  // Attempt numbers as the loop passes them, starting at 1.
  std::vector<std::uint32_t> attempts;
  std::vector<Clock::duration> waits;
  // The flag is set during the stop_at_wait-th wait, counting from 1.
  std::optional<StopFlag> stop_during_wait;  // set while the given wait is "slept"
  std::size_t stop_at_wait = 0;
};

// A success returns n * 10, so the result tells which attempt won; 40 means the fourth.
Task<Result<int>> scripted_attempt(Script& script, std::uint32_t n) {
  script.attempts.push_back(n);
  if (n <= script.failures.size()) {
    co_return fail(script.failures[n - 1]);
  }
  co_return static_cast<int>(n) * 10;
}

Task<void> recorded_sleep(Script& script, Clock::duration wait) {
  script.waits.push_back(wait);
  // The count is taken after the push, so stop_at_wait = 2 fires during the second wait.
  if (script.stop_during_wait && script.waits.size() == script.stop_at_wait) {
    script.stop_during_wait->set();
  }
  co_return;
}

class Retry : public ::testing::Test {
 protected:
  // A rule whose waits are recorded in the script instead of slept.
  RetryRule rule(std::uint32_t attempts) {
    RetryRule r;
    r.attempts = attempts;
    // The lambda holds this, and script_ lives as long as the fixture, so each recorded sleep
    // lands in the current script.
    r.sleep = [this](Clock::duration wait) { return recorded_sleep(script_, wait); };
    return r;
  }

  Result<int> run(RetryRule r) {
    std::function<Task<Result<int>>(std::uint32_t)> attempt = [this](std::uint32_t n) {
      return scripted_attempt(script_, n);
    };
    return rt_.block_on(retry<int>(std::move(r), std::move(attempt)));
  }

  std::vector<std::uint32_t> numbered(std::uint32_t count) {
    std::vector<std::uint32_t> out;
    for (std::uint32_t n = 1; n <= count; ++n) {
      out.push_back(n);
    }
    return out;
  }

  // The back-off after failed attempt n: 500 ms << min(n, 4) plus 0-250 ms of jitter.
  static void expect_backoff(Clock::duration wait, std::uint32_t n) {
    // Worked values: n = 1 gives 1000 ms, n = 3 gives 4000 ms, and every n from 4 on gives 8000
    // ms, each with up to 250 ms more.
    const milliseconds base{500 << std::min<std::uint32_t>(n, 4)};
    EXPECT_GE(wait, base) << "after attempt " << n;
    EXPECT_LE(wait, base + 250ms) << "after attempt " << n;
  }

  Runtime rt_{1};
  Script script_;
};

const CoreError kTransient = CoreError::network("connection reset");

// A network error, a 503 and a 429 are all retried, and the fourth attempt wins with 40.
TEST_F(Retry, RepeatsTransientFailuresWithTheBackOff) {
  script_.failures = {kTransient, CoreError::api(503, "DOWN", "down"),
                      CoreError::api(429, "SLOW", "slow")};
  const Result<int> out = run(rule(5));
  EXPECT_EQ(out, 40);
  EXPECT_EQ(script_.attempts, numbered(4));
  ASSERT_EQ(script_.waits.size(), 3u);
  for (std::uint32_t n = 1; n <= 3; ++n) {
    expect_backoff(script_.waits[n - 1], n);
  }
}

TEST_F(Retry, GivesUpAfterItsAttemptsWithTheLastError) {
  for (const std::uint32_t attempts : {1u, 3u, 5u}) {
    script_ = {};
    script_.failures.assign(10, kTransient);
    // The last allowed attempt fails with a different error, so the test shows that the loop
    // returns the last error, not the first.
    script_.failures[attempts - 1] = CoreError::api(500, "LAST", "last");
    EXPECT_EQ(run(rule(attempts)), fail(CoreError::api(500, "LAST", "last"))) << attempts;
    EXPECT_EQ(script_.attempts, numbered(attempts));
    // There is one wait between each pair of attempts and none after the last.
    EXPECT_EQ(script_.waits.size(), attempts - 1);
  }
}

// The transient first failure makes sure a wait has already happened. Each of these errors then
// ends the loop at attempt 2 instead of reaching the limit of 5.
TEST_F(Retry, StopsAtOnceOnAFailureTheRuleDoesNotRetry) {
  const std::vector<CoreError> final_errors = {CoreError::api(404, "GONE", "gone"),
                                               CoreError::api(401, "NO", "no"),
                                               CoreError::io("Permission denied (os error 13)"),
                                               CoreError::unauthenticated(),
                                               CoreError::cancelled(),
                                               CoreError::other("bad reply")};
  for (const CoreError& error : final_errors) {
    script_ = {};
    script_.failures = {kTransient, error};
    EXPECT_EQ(run(rule(5)), fail(error)) << format_core_error(error);
    EXPECT_EQ(script_.attempts, numbered(2));
    EXPECT_EQ(script_.waits.size(), 1u);
  }
}

TEST_F(Retry, TheRuleCanWidenWhatIsRetried) {
  // A part upload also repeats after 401 with new signatures.
  script_.failures = {CoreError::api(401, "EXPIRED", "expired")};
  RetryRule r = rule(5);
  r.retryable = [](const CoreError& e) {
    return is_transient_error(e) || (e.is(CoreError::Kind::Api) && e.status == 401);
  };
  // 20 means the second attempt succeeded after the 401.
  EXPECT_EQ(run(std::move(r)), 20);
  EXPECT_EQ(script_.attempts, numbered(2));
}

TEST_F(Retry, TakesTheWaitTheErrorAsksFor) {
  script_.failures = {CoreError::api(429, "SLOW", "slow"), kTransient};
  RetryRule r = rule(5);
  r.wait_from_error = [](const CoreError& e) -> std::optional<Clock::duration> {
    if (e.is(CoreError::Kind::Api) && e.status == 429) {
      return 7s;
    }
    return std::nullopt;
  };
  // The 429's named wait of 7 s replaces the back-off. The network error falls back to the formula
  // with n = 2, giving 2000 to 2250 ms.
  EXPECT_EQ(run(std::move(r)), 30);
  ASSERT_EQ(script_.waits.size(), 2u);
  EXPECT_EQ(script_.waits[0], 7s);
  expect_backoff(script_.waits[1], 2);
}

// A flag that is already set is seen after the first failure, before any wait is recorded.
TEST_F(Retry, AStopFlagSetBeforeAWaitEndsWithCancelled) {
  StopFlag stop;
  stop.set();
  script_.failures = {kTransient};
  RetryRule r = rule(5);
  r.stop = stop;
  EXPECT_EQ(run(std::move(r)), fail(CoreError::cancelled()));
  EXPECT_EQ(script_.attempts, numbered(1));
  EXPECT_TRUE(script_.waits.empty());
}

// The flag is set during the second wait. That wait finishes, attempt 3 still runs and fails, and
// the check before a third wait then returns cancelled.
TEST_F(Retry, AStopDuringAWaitIsSeenBeforeTheNextWait) {
  // The wait itself runs to its end and the attempt after it still runs.
  StopFlag stop;
  script_.failures.assign(5, kTransient);
  script_.stop_during_wait = stop;
  script_.stop_at_wait = 2;
  RetryRule r = rule(kWithoutLimit);
  r.stop = stop;
  EXPECT_EQ(run(std::move(r)), fail(CoreError::cancelled()));
  EXPECT_EQ(script_.attempts, numbered(3));
  EXPECT_EQ(script_.waits.size(), 2u);
}

// run takes the rule by value, so the same r is reused with the flag set. A success and a final
// 404 come back as they are, and running out of attempts returns the transient error rather than
// cancelled.
TEST_F(Retry, AStopFlagDoesNotHideASuccessOrAFinalError) {
  StopFlag stop;
  stop.set();
  RetryRule r = rule(5);
  r.stop = stop;
  EXPECT_EQ(run(r), 10);
  script_ = {};
  script_.failures = {CoreError::api(404, "GONE", "gone")};
  EXPECT_EQ(run(r), fail(CoreError::api(404, "GONE", "gone")));
  script_ = {};
  script_.failures = {kTransient};
  r.attempts = 1;
  EXPECT_EQ(run(r), fail(kTransient));
}

TEST_F(Retry, WithoutLimitKeepsGoingAtTheLongestBackOff) {
  script_.failures.assign(12, kTransient);
  // Twelve failures and then success on the thirteenth attempt give 130, with the back-off capped
  // from n = 4 on.
  EXPECT_EQ(run(rule(kWithoutLimit)), 130);
  EXPECT_EQ(script_.attempts, numbered(13));
  ASSERT_EQ(script_.waits.size(), 12u);
  for (std::uint32_t n = 1; n <= 12; ++n) {
    expect_backoff(script_.waits[n - 1], n);
  }
}

TEST(RetryWait, BackOffUnlessTheErrorNamesAWait) {
  RetryRule r;
  const Clock::duration first = retry_wait(r, kTransient, 1);
  // The default rule gives 500 << 1 = 1000 ms after attempt 1, plus at most 250 ms of jitter.
  EXPECT_GE(first, 1000ms);
  EXPECT_LE(first, 1250ms);
  r.wait_from_error = [](const CoreError&) -> std::optional<Clock::duration> { return 90s; };
  EXPECT_EQ(retry_wait(r, kTransient, 1), 90s);
}

// No sleep is set on the rule, so the named 40 ms wait really passes before the second call.
TEST(RetryLoop, SleepsForRealByDefault) {
  Runtime rt(1);
  std::uint32_t calls = 0;
  std::function<Task<VoidResult>(std::uint32_t)> attempt =
      [&calls](std::uint32_t) -> Task<VoidResult> {
    ++calls;
    co_return calls == 1 ? VoidResult(fail(CoreError::api(429, "SLOW", "slow"))) : VoidResult{};
  };
  RetryRule r;
  r.wait_from_error = [](const CoreError&) -> std::optional<Clock::duration> { return 40ms; };
  const auto start = Clock::now();
  EXPECT_TRUE(rt.block_on(retry<void>(std::move(r), std::move(attempt))).has_value());
  EXPECT_GE(Clock::now() - start, 40ms);
  EXPECT_EQ(calls, 2u);
}

}  // namespace
}  // namespace tovrel::async
