#pragma once
// The one loop that repeats a failed step: attempts counted from 1, a rule for which failures
// are worth another attempt, the back-off between attempts (or a wait the failure asks for) and
// the stop flag read before every wait.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include "core/async/task.hpp"
#include "core/async/time.hpp"
#include "core/base/error.hpp"
#include "core/base/stop_flag.hpp"

namespace tovrel::async {

// RetryRule::attempts for the long-running loops that never give up on a retryable failure.
inline constexpr std::uint32_t kWithoutLimit = 0;

struct RetryRule {
  // Attempts in all, the first included; kWithoutLimit repeats for as long as failures qualify.
  std::uint32_t attempts = 5;
  // Which failures are worth another attempt.
  std::function<bool(const CoreError&)> retryable = &is_transient_error;
  // A wait that the failure itself names (a Retry-After); nullopt or no function: the back-off.
  std::function<std::optional<Clock::duration>(const CoreError&)> wait_from_error;
  // Read before every wait: once set, the loop ends with Cancelled instead of waiting.
  std::optional<StopFlag> stop;
  // How a wait is slept; tests replace it to record the waits instead of taking them.
  std::function<Task<void>(Clock::duration)> sleep = &async::sleep;
};

// The wait after failed attempt n under `rule` when the failure names none: the back-off.
inline Clock::duration retry_wait(const RetryRule& rule, const CoreError& error, std::uint32_t n) {
  if (rule.wait_from_error) {
    if (std::optional<Clock::duration> asked = rule.wait_from_error(error)) {
      return *asked;
    }
  }
  return retry_backoff_delay(n, std::chrono::system_clock::now());
}

// Runs attempt(1), attempt(2), ... until one succeeds, fails in a way the rule does not retry,
// or the attempts run out; returns that attempt's result, or Cancelled when the stop flag was
// found set before a wait. The rule and the attempt are taken by value: the loop outlives the
// caller's temporaries.
template <class T>
Task<Result<T>> retry(RetryRule rule, std::function<Task<Result<T>>(std::uint32_t)> attempt) {
  for (std::uint32_t n = 1;; ++n) {
    Result<T> outcome = co_await attempt(n);
    if (outcome || !rule.retryable(outcome.error()) ||
        (rule.attempts != kWithoutLimit && n >= rule.attempts)) {
      co_return outcome;
    }
    if (rule.stop && rule.stop->is_set()) {
      co_return fail(CoreError::cancelled());
    }
    const Clock::duration wait = retry_wait(rule, outcome.error(), n);
    co_await rule.sleep(wait);
  }
}

}  // namespace tovrel::async
