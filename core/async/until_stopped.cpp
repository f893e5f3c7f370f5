#include "core/async/until_stopped.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <utility>

#include "core/async/own_strand.hpp"

namespace tovrel::async {

namespace asio = boost::asio;

namespace {

// The steady clock and real timers.
struct SteadyTime {
  using duration = Clock::duration;
  Clock::time_point now() const { return Clock::now(); }
  Task<void> sleep(duration d) const { return async::sleep(d); }
};

}  // namespace

Task<VoidResult> wait_unless_stopped(Clock::duration d, StopFlag stop) {
  return detail::wait_unless_stopped_on(SteadyTime{}, d, std::move(stop));
}

namespace detail {

Task<void> poll_until_set(StopFlag stop) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!stop.is_set()) {
    timer.expires_after(kStopPollInterval);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

namespace {

Task<void> race_here(Task<void> op, Task<void> stopper, bool& op_first) {
  using namespace asio::experimental::awaitable_operators;
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto winner = co_await (std::move(op) || std::move(stopper));
  op_first = winner.index() == 0;
}

}  // namespace

// On a strand of its own: the winner cancels the loser through the loser's cancellation slot,
// which must never be touched from two threads at once.
Task<bool> race(Task<void> op, Task<void> stopper) {
  bool op_first = false;
  Task<void> racing = race_here(std::move(op), std::move(stopper), op_first);
  co_await on_own_strand(std::move(racing));
  co_return op_first;
}

}  // namespace detail

}  // namespace tovrel::async
