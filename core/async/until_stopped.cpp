#include "core/async/until_stopped.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <utility>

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

Task<bool> race_here(Task<void> op, Task<void> stopper) {
  using namespace asio::experimental::awaitable_operators;
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto winner = co_await (std::move(op) || std::move(stopper));
  co_return winner.index() == 0;
}

}  // namespace

Task<bool> race(Task<void> op, Task<void> stopper) {
  Task<bool> racing = race_here(std::move(op), std::move(stopper));
  co_return co_await on_own_strand(std::move(racing));
}

}  // namespace detail

}  // namespace tovrel::async
