#pragma once
// One direction's bandwidth bucket and active-transfer counter, shared by every transfer of the
// process in that direction.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "core/async/task.hpp"
#include "core/base/error.hpp"
#include "core/base/stop_flag.hpp"

namespace tovrel::limits {

class DirectionLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  // rate_bps nullopt: no bandwidth limit. The bucket starts empty and fills from `built_at`.
  DirectionLimiter(std::optional<std::uint64_t> rate_bps, std::uint64_t max_active,
                   Clock::time_point built_at = Clock::now());
  DirectionLimiter(const DirectionLimiter&) = delete;
  DirectionLimiter& operator=(const DirectionLimiter&) = delete;

  bool limited() const { return limited_; }
  std::uint64_t rate_bps() const { return rate_bps_; }
  // The most the bucket holds: a tenth of a second of traffic, at least 1 byte.
  double capacity() const;
  std::uint64_t active() const;
  std::uint64_t max_active() const { return max_active_; }

  // One refill-and-take step of the bucket: returns how many of the `owed` bytes it lets through
  // (all of them when unlimited). The clock is read under the lock, so that a caller that read it
  // earlier but locked later cannot move the refill instant back and have the same time counted
  // twice.
  double pay(double owed);
  // The same step at a given instant (tests).
  double pay(double owed, Clock::time_point now);

  // Takes a slot when fewer than max_active are held.
  bool try_take_slot();
  void give_back_slot();

 private:
  double pay_locked(double owed, Clock::time_point now);

  const bool limited_;
  const std::uint64_t rate_bps_;
  const std::uint64_t max_active_;
  mutable std::mutex mutex_;  // held only for the arithmetic
  Clock::time_point last_refill_;
  double tokens_ = 0;
  std::uint64_t active_ = 0;
};

// Holds one active-transfer slot; gives it back exactly once, when released or destroyed.
class TransferSlot {
 public:
  TransferSlot() = default;
  TransferSlot(TransferSlot&& other) noexcept = default;
  TransferSlot& operator=(TransferSlot&& other) noexcept;
  ~TransferSlot() { release(); }

  // Takes a slot of `limiter` at once, or nothing when all are held.
  static std::optional<TransferSlot> try_acquire(std::shared_ptr<DirectionLimiter> limiter);

  void release();
  explicit operator bool() const { return limiter_ != nullptr; }

 private:
  explicit TransferSlot(std::shared_ptr<DirectionLimiter> limiter) : limiter_(std::move(limiter)) {}
  std::shared_ptr<DirectionLimiter> limiter_;
};

// Waits (50 ms polls, no queue) until the limiter has a free slot. Cancelled once `stop` is set;
// a cancelled wait holds nothing.
async::Task<Result<TransferSlot>> acquire_transfer_slot(std::shared_ptr<DirectionLimiter> limiter,
                                                        StopFlag stop);

// Gives the slot back now rather than when it is destroyed.
void release_transfer_slot(TransferSlot& slot);

// Pays `bytes` into the limiter's bucket in 10 ms steps; an unlimited limiter returns at once.
// Each step that leaves something owed adds 1 to `wait_counter` when one is given. Cancelled once
// `stop` is set (0 bytes never reads it); tokens already taken stay spent.
async::Task<VoidResult> throttle_bandwidth(
    std::shared_ptr<DirectionLimiter> limiter, StopFlag stop, std::uint64_t bytes,
    std::shared_ptr<std::atomic<std::uint64_t>> wait_counter = nullptr);

}  // namespace tovrel::limits
