/*
 * Implements AsyncSemaphore over a shared State whose FifoGate counts the free permits. Each
 * acquire path takes one unit from the gate and wraps the State in a Permit, and each Permit gives
 * its unit back on reset or destruction. Permits share ownership of the State, so the gate stays
 * valid while any permit exists.
 */
#include "core/async/semaphore.hpp"

#include <chrono>

#include "core/async/fifo_gate.hpp"

namespace tovrel::async {

namespace {
constexpr std::chrono::milliseconds kStopPoll{100};
}  // namespace

struct AsyncSemaphore::State {
  explicit State(std::size_t permits) : gate(permits) {}
  FifoGate gate;
};

AsyncSemaphore::AsyncSemaphore(std::size_t permits) : state_(std::make_shared<State>(permits)) {}

AsyncSemaphore::~AsyncSemaphore() = default;

AsyncSemaphore::Permit::Permit(Permit&& other) noexcept : state_(std::move(other.state_)) {}

AsyncSemaphore::Permit& AsyncSemaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
  }
  return *this;
}

AsyncSemaphore::Permit::~Permit() {
  reset();
}

void AsyncSemaphore::Permit::reset() {
  if (state_) {
    // Emptying state_ before give makes reset idempotent, so the destructor that runs after an
    // explicit reset returns nothing a second time.
    std::shared_ptr<State> s = std::move(state_);
    s->gate.give();
  }
}

Task<AsyncSemaphore::Permit> AsyncSemaphore::acquire() {
  std::shared_ptr<State> s = state_;
  co_await s->gate.take();
  co_return Permit(std::move(s));
}

Task<Result<AsyncSemaphore::Permit>> AsyncSemaphore::acquire_unless_stopped(StopFlag stop) {
  std::shared_ptr<State> s = state_;
  // A false return means the flag was seen set; no permit is held on this path.
  if (!co_await s->gate.take_unless_stopped(std::move(stop), kStopPoll)) {
    co_return fail(CoreError::cancelled());
  }
  co_return Permit(std::move(s));
}

std::optional<AsyncSemaphore::Permit> AsyncSemaphore::try_acquire() {
  if (state_->gate.try_take()) {
    return Permit(state_);
  }
  return std::nullopt;
}

std::size_t AsyncSemaphore::available() const {
  return state_->gate.available();
}

}  // namespace tovrel::async
