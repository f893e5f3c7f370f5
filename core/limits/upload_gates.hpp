#pragma once
// The upload engine's gates: four FIFO permit pools and the process-wide upload pause that an
// HTTP 429 to the upload initialisation pushes forward.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>

#include "core/async/semaphore.hpp"
#include "core/async/task.hpp"
#include "core/base/error.hpp"
#include "core/base/stop_flag.hpp"

namespace tovrel::limits {

inline constexpr std::size_t kFileStartPermits = 3;
inline constexpr std::size_t kHashPassPermits = 2;
inline constexpr std::size_t kPartPutPermits = 24;
inline constexpr std::size_t kCompletionPermits = 12;

class UploadGates {
 public:
  using Clock = std::chrono::steady_clock;

  UploadGates();
  UploadGates(const UploadGates&) = delete;
  UploadGates& operator=(const UploadGates&) = delete;

  async::AsyncSemaphore file_starts;  // a file's start, until it is ready to send content
  async::AsyncSemaphore hash_passes;  // each CRC-32 pass over an upload source
  async::AsyncSemaphore part_puts;    // each PUT of a part or single file to storage
  async::AsyncSemaphore completions;  // each multipart completion

  // Moves the pause to the later of its current end and now + wait; it never moves earlier.
  void extend_pause(Clock::duration wait, Clock::time_point now = Clock::now());
  // The pause's end; nullopt until a pause was first asked for.
  std::optional<Clock::time_point> pause_until() const;
  // What is left of the pause at `now` (zero when none holds).
  Clock::duration pause_left(Clock::time_point now = Clock::now()) const;

 private:
  mutable std::mutex pause_mutex_;  // held only to read or move the instant
  std::optional<Clock::time_point> pause_until_;
};

using Permit = async::AsyncSemaphore::Permit;

// One permit of `pool`, waiting first come, first served and reading `stop` every 100 ms.
// Cancelled when the flag is set (a permit granted at that moment goes straight back). The pool
// must outlive the wait; the permit returns to it when dropped.
async::Task<Result<Permit>> acquire_permit_unless_stopped(async::AsyncSemaphore& pool,
                                                          StopFlag stop);

void extend_upload_pause(UploadGates& gates, UploadGates::Clock::duration wait);

// Before each upload initialisation attempt: sleeps, in steps of at most 100 ms, until the pause
// has passed. Cancelled once `stop` is set. The gates must outlive the wait.
async::Task<VoidResult> wait_for_upload_pause(UploadGates& gates, StopFlag stop);

}  // namespace tovrel::limits
