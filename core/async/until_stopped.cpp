#include "core/async/until_stopped.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

namespace tovrel::async {

namespace asio = boost::asio;

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(100);

}  // namespace

Task<VoidResult> wait_unless_stopped(Clock::duration d, StopFlag stop) {
  const auto deadline = Clock::now() + d;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (stop.is_set()) {
      co_return fail(CoreError::cancelled());
    }
    if (Clock::now() >= deadline) {
      co_return VoidResult{};
    }
    timer.expires_after(kPollInterval);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

namespace detail {

Task<void> poll_until_set(StopFlag stop) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!stop.is_set()) {
    timer.expires_after(kPollInterval);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

Task<bool> race(Task<void> op, Task<void> stopper) {
  using namespace asio::experimental::awaitable_operators;
  const auto winner = co_await (std::move(op) || std::move(stopper));
  co_return winner.index() == 0;
}

}  // namespace detail

}  // namespace tovrel::async
