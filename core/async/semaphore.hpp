#pragma once
// A FIFO asynchronous counting semaphore. A waiter that polls the stop flag keeps its place in
// line between polls, so a long wait is never overtaken by later arrivals.

#include <cstddef>
#include <memory>
#include <optional>

#include "core/async/task.hpp"
#include "core/base/error.hpp"
#include "core/base/stop_flag.hpp"

namespace tovrel::async {

class AsyncSemaphore {
  struct State;

 public:
  explicit AsyncSemaphore(std::size_t permits);
  ~AsyncSemaphore();
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  // One permit; given back when destroyed or reset(). Keeps the semaphore's state alive.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&&) noexcept;
    Permit& operator=(Permit&&) noexcept;
    ~Permit();
    void reset();
    explicit operator bool() const { return state_ != nullptr; }

   private:
    friend class AsyncSemaphore;
    explicit Permit(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };

  // Waits in FIFO order. Asio cancellation of the waiting task leaves the line and throws
  // operation_aborted (as Asio's own operations do).
  Task<Permit> acquire();
  // Waits in FIFO order, reading the flag every 100 ms (and once before waiting). A set flag
  // gives Cancelled; a permit granted at that same moment is given back at once.
  Task<Result<Permit>> acquire_unless_stopped(StopFlag stop);
  std::optional<Permit> try_acquire();
  std::size_t available() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tovrel::async
