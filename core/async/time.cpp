#include "core/async/time.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tovrel::async {

namespace asio = boost::asio;

Task<void> sleep(Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

std::chrono::milliseconds retry_backoff_delay(std::uint32_t n,
                                              std::chrono::system_clock::time_point now) {
  const std::uint32_t shift = n < 4 ? n : 4;
  const std::chrono::milliseconds base{500LL << shift};
  const auto since_epoch = now.time_since_epoch();
  if (since_epoch < std::chrono::system_clock::duration::zero()) {
    return base;
  }
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() % 1'000'000'000;
  return base + std::chrono::milliseconds{nanos % 251};
}

Task<void> sleep_retry_backoff(std::uint32_t n) {
  co_await sleep(retry_backoff_delay(n, std::chrono::system_clock::now()));
}

namespace detail {

Task<bool> first_of_erased(Task<void> op, Clock::duration d) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  const auto winner = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  co_return winner.index() == 0;
}

}  // namespace detail

}  // namespace tovrel::async
