/*
 * Timer helpers. sleep waits on a steady timer made from the current executor. The back-off delay
 * comes from the attempt number plus wall-clock jitter. first_of_erased races an operation against
 * a timer on a strand of its own.
 */
#include "core/async/time.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/own_strand.hpp"

namespace tovrel::async {

namespace asio = boost::asio;

Task<void> sleep(Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

std::chrono::milliseconds retry_backoff_delay(std::uint32_t n,
                                              std::chrono::system_clock::time_point now) {
  // The shift is capped at 4: n = 2 gives 500 << 2 = 2000 ms, and any n from 4 up gives 8000 ms;
  // with sub-second nanos of 123456789 the jitter is 123456789 % 251 = 180, so the delay is 2180
  // ms.
  const std::uint32_t shift = n < 4 ? n : 4;
  const std::chrono::milliseconds base{500LL << shift};
  const auto since_epoch = now.time_since_epoch();
  // Before the epoch the nanosecond count would be negative, so no jitter is added.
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

namespace {

Task<void> first_of_here(Task<void> op, Clock::duration d, bool& op_first) {
  using namespace asio::experimental::awaitable_operators;
  // Awaits in this frame do not throw on its own cancelled state, so the race below is awaited to
  // its end and op_first gets written.
  co_await asio::this_coro::throw_if_cancelled(false);
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  const auto winner = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  op_first = winner.index() == 0;
}

}  // namespace

Task<bool> first_of_erased(Task<void> op, Clock::duration d) {
  bool op_first = false;
  // op_first refers to this frame's local, which outlives the race because the race is awaited
  // before the value is read.
  Task<void> race = first_of_here(std::move(op), d, op_first);
  co_await on_own_strand(std::move(race));
  co_return op_first;
}

}  // namespace detail

}  // namespace tovrel::async
