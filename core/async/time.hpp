#pragma once
// Timers: a plain sleep, the retry back-off, and "first of: an operation or a timer".

#include <chrono>
#include <cstdint>
#include <optional>

#include "core/async/task.hpp"

namespace tovrel::async {

using Clock = std::chrono::steady_clock;

Task<void> sleep(Clock::duration d);

// The wait after failed attempt n (counted from 1): 500 ms << min(n, 4) plus 0-250 ms of jitter
// from the wall clock's sub-second nanoseconds modulo 251 (none before 1970). Pure, for tests.
std::chrono::milliseconds retry_backoff_delay(std::uint32_t n,
                                              std::chrono::system_clock::time_point now);
// Sleeps retry_backoff_delay(n, now). Does not read the stop flag.
Task<void> sleep_retry_backoff(std::uint32_t n);

// Runs op until it completes or d passes, whichever comes first; on timeout op is cancelled
// (through Asio's cancellation slot) and nullopt is returned.
template <class T>
Task<std::optional<T>> first_of(Task<T> op, Clock::duration d);

}  // namespace tovrel::async

#include "core/async/time_impl.hpp"  // template definitions
