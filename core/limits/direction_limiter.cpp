/*
 * Implements the per-direction token bucket and slot counter, the move-only holder that returns
 * its slot, and the coroutines that wait on them. pay refills the bucket for the time since the
 * last refill at rate_bps_ bytes per second, up to capacity(), then hands out what it holds;
 * throttle_bandwidth calls it every 10 ms until the bytes are paid. acquire_transfer_slot polls
 * try_acquire every 50 ms, and TransferSlot gives its slot back through release.
 */
#include "core/limits/direction_limiter.hpp"

#include <algorithm>
#include <utility>

#include "core/async/time.hpp"

namespace tovrel::limits {
namespace {

constexpr auto kBandwidthStep = std::chrono::milliseconds(10);
constexpr auto kSlotPoll = std::chrono::milliseconds(50);

}  // namespace

DirectionLimiter::DirectionLimiter(std::optional<std::uint64_t> rate_bps, std::uint64_t max_active,
                                   Clock::time_point built_at)
    : limited_(rate_bps.has_value()),
      rate_bps_(rate_bps.value_or(0)),
      max_active_(max_active),
      last_refill_(built_at) {}

double DirectionLimiter::capacity() const {
  // At 1000 bytes per second the bucket holds at most 100 bytes; below 10 bytes per second it
  // still holds 1.
  return std::max(static_cast<double>(rate_bps_) / 10.0, 1.0);
}

std::uint64_t DirectionLimiter::active() const {
  std::lock_guard lock(mutex_);
  return active_;
}

double DirectionLimiter::pay(double owed) {
  if (!limited_) return owed;
  std::lock_guard lock(mutex_);
  return pay_locked(owed, Clock::now());
}

double DirectionLimiter::pay(double owed, Clock::time_point now) {
  if (!limited_) return owed;
  std::lock_guard lock(mutex_);
  return pay_locked(owed, now);
}

double DirectionLimiter::pay_locked(double owed, Clock::time_point now) {
  double elapsed = 0;
  // An instant at or before the last refill adds nothing rather than a negative amount.
  if (now > last_refill_) elapsed = std::chrono::duration<double>(now - last_refill_).count();
  // After 0.05 s at 1000 bytes per second, 50 tokens are added, then capped at capacity.
  tokens_ = std::min(tokens_ + elapsed * static_cast<double>(rate_bps_), capacity());
  last_refill_ = now;
  double given = std::min(owed, tokens_);
  tokens_ -= given;
  return given;
}

bool DirectionLimiter::try_take_slot() {
  std::lock_guard lock(mutex_);
  if (active_ >= max_active_) return false;
  ++active_;
  return true;
}

void DirectionLimiter::give_back_slot() {
  std::lock_guard lock(mutex_);
  if (active_ > 0) --active_;
}

TransferSlot& TransferSlot::operator=(TransferSlot&& other) noexcept {
  if (this != &other) {
    // The slot held before is given back first; the shared_ptr move then leaves other empty.
    release();
    limiter_ = std::move(other.limiter_);
  }
  return *this;
}

std::optional<TransferSlot> TransferSlot::try_acquire(std::shared_ptr<DirectionLimiter> limiter) {
  if (!limiter->try_take_slot()) return std::nullopt;
  return TransferSlot(std::move(limiter));
}

void TransferSlot::release() {
  // exchange empties limiter_ before giving back, so a second release or the destructor gives
  // nothing.
  if (auto limiter = std::exchange(limiter_, nullptr)) limiter->give_back_slot();
}

async::Task<Result<TransferSlot>> acquire_transfer_slot(std::shared_ptr<DirectionLimiter> limiter,
                                                        StopFlag stop) {
  for (;;) {
    if (stop.is_set()) co_return fail(CoreError::cancelled());
    if (auto slot = TransferSlot::try_acquire(limiter)) co_return std::move(*slot);
    co_await async::sleep(kSlotPoll);
  }
}

void release_transfer_slot(TransferSlot& slot) {
  slot.release();
}

async::Task<VoidResult> throttle_bandwidth(
    std::shared_ptr<DirectionLimiter> limiter, StopFlag stop, std::uint64_t bytes,
    std::shared_ptr<std::atomic<std::uint64_t>> wait_counter) {
  double owed = static_cast<double>(bytes);
  while (owed > 0) {
    if (stop.is_set()) co_return fail(CoreError::cancelled());
    // An unlimited limiter returns before anything is paid.
    if (!limiter->limited()) co_return VoidResult{};
    owed -= limiter->pay(owed);
    if (owed > 0) {
      if (wait_counter) wait_counter->fetch_add(1, std::memory_order_relaxed);
      co_await async::sleep(kBandwidthStep);
    }
  }
  co_return VoidResult{};
}

}  // namespace tovrel::limits
