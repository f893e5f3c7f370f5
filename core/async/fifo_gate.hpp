#pragma once
// The waiting line under AsyncMutex, AsyncSemaphore and TaskGroup::join: a count of permits and
// a FIFO of waiters. A waiter sleeps on its own timer, which the giver cancels under the lock
// when it hands the permit over, so nobody polls and nobody overtakes.

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>

#include "core/async/task.hpp"
#include "core/base/stop_flag.hpp"

namespace tovrel::async {

class FifoGate {
 public:
  explicit FifoGate(std::size_t permits);
  ~FifoGate();
  FifoGate(const FifoGate&) = delete;
  FifoGate& operator=(const FifoGate&) = delete;

  // Takes a permit now, unless none is free or someone is already waiting.
  bool try_take();
  // Hands a permit to the first waiter, or back to the pool when nobody waits.
  void give();
  std::size_t available() const;

  // Waits in line for a permit. Asio cancellation leaves the line and throws operation_aborted.
  Task<void> take();
  // As take(), but reads the flag before waiting and after every poll period, keeping its place
  // in line meanwhile. Returns false when the flag was set; a permit handed over at that same
  // moment is given on at once.
  Task<bool> take_unless_stopped(StopFlag stop, std::chrono::steady_clock::duration poll);

 private:
  struct Waiter;
  Task<bool> wait(const StopFlag* stop, std::chrono::steady_clock::duration poll);
  void give_locked();
  void leave(Waiter& w, bool keep_permit);

  mutable std::mutex m_;
  std::size_t permits_;
  std::list<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace tovrel::async
