#pragma once
// Waits that end when the command's stop flag is set. Nothing signals the flag, so these poll it
// every 100 ms.

#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include "core/async/task.hpp"
#include "core/async/time.hpp"
#include "core/base/error.hpp"
#include "core/base/stop_flag.hpp"

namespace tovrel::async {

// Runs op until it completes or `stopper` does, whichever comes first; the loser is cancelled and
// awaited. When stopper ends first the result is Cancelled, unless op's success landed as it did:
// dropping that could lose what the operation already did (a failure then is only the
// cancellation's echo).
template <class T>
Task<Result<T>> run_until(Task<Result<T>> op, Task<void> stopper);

// Runs op until it completes or the flag is seen set, whichever comes first. A set flag cancels
// op through Asio's cancellation slot (an exchange it awaits is dropped), waits for it to unwind
// and gives Cancelled; a flag set before the start gives Cancelled without running op.
template <class T>
Task<Result<T>> until_stopped(Task<Result<T>> op, StopFlag stop);

// Sleeps for d in steps of 100 ms, reading the flag before each: Cancelled as soon as it is seen
// set (at once when it already is, even for a zero d), success once d has passed.
Task<VoidResult> wait_unless_stopped(Clock::duration d, StopFlag stop);

namespace detail {
inline constexpr std::chrono::milliseconds kStopPollInterval{100};

// Races op against stopper; the loser is cancelled and awaited. True when op ended first.
Task<bool> race(Task<void> op, Task<void> stopper);
// Ends once the flag is seen set, polled every 100 ms.
Task<void> poll_until_set(StopFlag stop);

// wait_unless_stopped on a time source with `now()` and `sleep(d)` (a Task<void>); the tests
// drive it on a virtual one, where the polls' arithmetic does not depend on the machine's load.
template <class Time>
Task<VoidResult> wait_unless_stopped_on(Time time, typename Time::duration d, StopFlag stop) {
  const auto deadline = time.now() + d;
  for (;;) {
    if (stop.is_set()) {
      co_return fail(CoreError::cancelled());
    }
    if (time.now() >= deadline) {
      co_return VoidResult{};
    }
    co_await time.sleep(kStopPollInterval);
  }
}
}  // namespace detail

template <class T>
Task<Result<T>> run_until(Task<Result<T>> op, Task<void> stopper) {
  std::optional<Result<T>> out;
  std::exception_ptr error;
  const bool op_first =
      co_await detail::race(detail::run_into(std::move(op), out, error), std::move(stopper));
  if (op_first) {
    if (error) {
      std::rethrow_exception(error);
    }
    co_return std::move(*out);
  }
  if (out && out->has_value()) {
    co_return std::move(*out);
  }
  co_return fail(CoreError::cancelled());
}

template <class T>
Task<Result<T>> until_stopped(Task<Result<T>> op, StopFlag stop) {
  if (stop.is_set()) {
    co_return fail(CoreError::cancelled());
  }
  Task<void> stopper = detail::poll_until_set(std::move(stop));
  co_return co_await run_until(std::move(op), std::move(stopper));
}

}  // namespace tovrel::async
