#pragma once
// A FIFO asynchronous mutex: waiters are resumed in the order they asked.

#include <memory>
#include <optional>

#include "core/async/task.hpp"

namespace tovrel::async {

class AsyncMutex {
  struct State;

 public:
  AsyncMutex();
  ~AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Holding a guard holds the lock; destroying (or reset()) releases it to the next waiter.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&&) noexcept;
    Guard& operator=(Guard&&) noexcept;
    ~Guard();
    void reset();
    explicit operator bool() const { return state_ != nullptr; }

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };

  // Asio cancellation of the waiting task leaves the line and throws operation_aborted.
  Task<Guard> lock();
  std::optional<Guard> try_lock();

 private:
  std::shared_ptr<State> state_;  // shared so a guard never outlives what it unlocks
};

}  // namespace tovrel::async
