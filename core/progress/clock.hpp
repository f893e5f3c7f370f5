#pragma once
// The monotonic clock of progress and diagnostics; tests pass a fixed one.

#include <chrono>
#include <cstdint>
#include <functional>

namespace tovrel::progress {

using Clock = std::chrono::steady_clock;
// Empty means Clock::now.
using NowFn = std::function<Clock::time_point()>;

inline Clock::time_point now_of(const NowFn& now) {
  return now ? now() : Clock::now();
}

// Whole milliseconds of a duration, rounded down; 0 for a negative one.
inline std::uint64_t whole_millis(Clock::duration d) {
  if (d <= Clock::duration::zero()) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace tovrel::progress
