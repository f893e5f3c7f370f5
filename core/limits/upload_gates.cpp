/*
 * Sizes the four permit pools from the header's constants and keeps the upload pause as a
 * mutex-guarded optional end instant. extend_pause only ever pushes that instant later.
 * wait_for_upload_pause polls pause_left, so an extension made during a wait is still honoured.
 */
#include "core/limits/upload_gates.hpp"

#include <algorithm>

#include "core/async/time.hpp"

namespace tovrel::limits {
namespace {

constexpr auto kPausePoll = std::chrono::milliseconds(100);

}  // namespace

UploadGates::UploadGates()
    : file_starts(kFileStartPermits),
      hash_passes(kHashPassPermits),
      part_puts(kPartPutPermits),
      completions(kCompletionPermits) {}

void UploadGates::extend_pause(Clock::duration wait, Clock::time_point now) {
  Clock::time_point candidate = now + wait;
  std::lock_guard lock(pause_mutex_);
  // Example: with the end at now+2 s, a call with wait 1 s gives a candidate of now+1 s, which is
  // earlier, so the end stays at now+2 s.
  if (!pause_until_ || *pause_until_ < candidate) pause_until_ = candidate;
}

std::optional<UploadGates::Clock::time_point> UploadGates::pause_until() const {
  std::lock_guard lock(pause_mutex_);
  return pause_until_;
}

UploadGates::Clock::duration UploadGates::pause_left(Clock::time_point now) const {
  std::lock_guard lock(pause_mutex_);
  if (!pause_until_ || *pause_until_ <= now) return Clock::duration::zero();
  return *pause_until_ - now;
}

async::Task<Result<Permit>> acquire_permit_unless_stopped(async::AsyncSemaphore& pool,
                                                          StopFlag stop) {
  // The semaphore keeps this waiter's place in line across its 100 ms looks at the flag.
  co_return co_await pool.acquire_unless_stopped(std::move(stop));
}

void extend_upload_pause(UploadGates& gates, UploadGates::Clock::duration wait) {
  gates.extend_pause(wait);
}

async::Task<VoidResult> wait_for_upload_pause(UploadGates& gates, StopFlag stop) {
  for (;;) {
    if (stop.is_set()) co_return fail(CoreError::cancelled());
    auto left = gates.pause_left();
    if (left <= UploadGates::Clock::duration::zero()) co_return VoidResult{};
    // A 250 ms pause is slept as 100, 100 and 50 ms steps, with the stop flag read before each
    // step.
    co_await async::sleep(std::min<UploadGates::Clock::duration>(left, kPausePoll));
  }
}

}  // namespace tovrel::limits
