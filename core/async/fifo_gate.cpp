/*
 * Implements the permit count and FIFO line. A waiter that finds no free permit, or others ahead
 * of it, puts a shared Waiter into waiters_ and sleeps on its own steady_timer. give_locked pops
 * the front waiter, marks it granted and cancels its timer to wake it. Changes to permits, the
 * line and the timers are all made under m_. The Leave guard in wait calls leave on every exit,
 * which erases a waiter still queued or passes on a granted permit it does not keep.
 */
#include "core/async/fifo_gate.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace tovrel::async {

namespace asio = boost::asio;

struct FifoGate::Waiter {
  asio::steady_timer* timer = nullptr;  // lives in the waiting coroutine's frame
  // True while the waiter is in waiters_ and pos is valid; leave erases it only then.
  bool queued = true;
  bool granted = false;
  std::list<std::shared_ptr<Waiter>>::iterator pos;
};

FifoGate::FifoGate(std::size_t permits) : permits_(permits) {}

FifoGate::~FifoGate() = default;

bool FifoGate::try_take() {
  std::lock_guard lock(m_);
  // A free permit is refused while anyone waits, so a newcomer cannot overtake the line.
  if (waiters_.empty() && permits_ > 0) {
    --permits_;
    return true;
  }
  return false;
}

void FifoGate::give() {
  std::lock_guard lock(m_);
  give_locked();
}

void FifoGate::give_locked() {
  if (waiters_.empty()) {
    ++permits_;
    return;
  }
  std::shared_ptr<Waiter> w = std::move(waiters_.front());
  waiters_.pop_front();
  w->queued = false;
  w->granted = true;
  // Timer calls are serialised by m_: the waiter arms its timer under the same lock.
  w->timer->cancel();
}

std::size_t FifoGate::available() const {
  std::lock_guard lock(m_);
  return permits_;
}

void FifoGate::leave(Waiter& w, bool keep_permit) {
  std::lock_guard lock(m_);
  if (w.queued) {
    waiters_.erase(w.pos);
    w.queued = false;
  } else if (w.granted && !keep_permit) {
    give_locked();
  }
}

Task<void> FifoGate::take() {
  co_await wait(nullptr, {});
}

Task<bool> FifoGate::take_unless_stopped(StopFlag stop, std::chrono::steady_clock::duration poll) {
  co_return co_await wait(&stop, poll);
}

Task<bool> FifoGate::wait(const StopFlag* stop, std::chrono::steady_clock::duration poll) {
  if (stop != nullptr && stop->is_set()) {
    co_return false;
  }
  if (try_take()) {
    co_return true;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto w = std::make_shared<Waiter>();
  w->timer = &timer;
  bool granted = false;
  {
    std::lock_guard lock(m_);
    // Checked again under the lock: a permit given back after try_take failed is taken here
    // instead of queueing.
    if (waiters_.empty() && permits_ > 0) {
      --permits_;
      w->queued = false;
      w->granted = granted = true;
    } else {
      w->pos = waiters_.insert(waiters_.end(), w);
    }
  }
  // Declared after the timer so the line is left before the timer goes away, on every exit
  // (including the frame being destroyed when the runtime shuts down).
  struct Leave {
    FifoGate* gate;
    Waiter* waiter;
    bool keep = false;
    ~Leave() { gate->leave(*waiter, keep); }
  } leave{this, w.get()};

  for (;;) {
    if (!granted) {
      auto token = asio::as_tuple(asio::use_awaitable);
      co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
          [this, waiter = w.get(), stop, poll](auto handler) {
            std::lock_guard lock(m_);
            // Arming under m_ means a grant cannot slip past: if give already ran, the timer
            // expires at once. With a stop flag it wakes every poll period; otherwise it sleeps
            // until give cancels it.
            if (waiter->granted) {
              waiter->timer->expires_after(std::chrono::steady_clock::duration::zero());
            } else if (stop != nullptr) {
              waiter->timer->expires_after(poll);
            } else {
              waiter->timer->expires_at(asio::steady_timer::time_point::max());
            }
            waiter->timer->async_wait(std::move(handler));
          },
          token);
      std::lock_guard lock(m_);
      granted = w->granted;
    }
    if (stop != nullptr && stop->is_set()) {
      co_return false;  // leave gives a granted permit on
    }
    if (granted) {
      leave.keep = true;
      co_return true;
    }
    // Reached after a poll expiry with no grant; if the coroutine was cancelled through Asio, it
    // throws and Leave takes it out of the line.
    const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
      throw boost::system::system_error(asio::error::operation_aborted);
    }
  }
}

}  // namespace tovrel::async
