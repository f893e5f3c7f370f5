#include "core/incoming/service_call.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tovrel::incoming::detail {

namespace asio = boost::asio;

namespace {

constexpr auto kStopPoll = std::chrono::milliseconds(100);
constexpr auto kRefreshPoll = std::chrono::milliseconds(20);

bool refresh_in_flight(api::ApiClient& api) {
  return !api.refreshLock.try_lock().has_value();
}

// Ends once the flag is seen set and no refresh is in flight, or the grace has passed.
async::Task<void> stop_seen(StopFlag stop, std::shared_ptr<api::ApiClient> api,
                            async::Clock::duration grace) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!stop.is_set()) {
    timer.expires_after(kStopPoll);
    co_await timer.async_wait(asio::use_awaitable);
  }
  const auto deadline = async::Clock::now() + grace;
  while (refresh_in_flight(*api) && async::Clock::now() < deadline) {
    timer.expires_after(kRefreshPoll);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace

async::Task<bool> call_unless_stopped_erased(async::Task<void> op, StopFlag stop,
                                             std::shared_ptr<api::ApiClient> api,
                                             async::Clock::duration grace) {
  using namespace asio::experimental::awaitable_operators;
  const auto winner = co_await (std::move(op) || stop_seen(std::move(stop), std::move(api), grace));
  co_return winner.index() == 0;
}

}  // namespace tovrel::incoming::detail
