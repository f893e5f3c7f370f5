/*
 * AsyncMutex is a FifoGate with one permit inside a shared State; each Guard holds a reference to
 * that State and gives the permit back when it is reset or destroyed.
 */
#include "core/async/mutex.hpp"

#include "core/async/fifo_gate.hpp"

namespace tovrel::async {

struct AsyncMutex::State {
  FifoGate gate{1};
};

AsyncMutex::AsyncMutex() : state_(std::make_shared<State>()) {}

AsyncMutex::~AsyncMutex() = default;

AsyncMutex::Guard::Guard(Guard&& other) noexcept : state_(std::move(other.state_)) {}

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
  }
  return *this;
}

AsyncMutex::Guard::~Guard() {
  reset();
}

void AsyncMutex::Guard::reset() {
  if (state_) {
    // Moving state_ out first empties the guard, so a second reset or the destructor gives
    // nothing.
    std::shared_ptr<State> s = std::move(state_);
    s->gate.give();
  }
}

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  std::shared_ptr<State> s = state_;
  co_await s->gate.take();
  co_return Guard(std::move(s));
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  if (state_->gate.try_take()) {
    return Guard(state_);
  }
  return std::nullopt;
}

}  // namespace tovrel::async
