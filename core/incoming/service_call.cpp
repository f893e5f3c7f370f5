/*
 * Builds the stopper that call_unless_stopped races against an operation. Once the stop flag is
 * seen, it keeps polling every 20 ms while a sign-in refresh holds the client's refresh lock, up
 * to a grace deadline.
 */
#include "core/incoming/service_call.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tovrel::incoming::detail {

namespace asio = boost::asio;

namespace {

constexpr auto kRefreshPoll = std::chrono::milliseconds(20);

// An empty try_lock result means another holder has the lock.
bool refresh_in_flight(api::ApiClient& api) {
  return !api.refreshLock.try_lock().has_value();
}

}  // namespace

async::Task<void> stop_seen(StopFlag stop, std::shared_ptr<api::ApiClient> api,
                            async::Clock::duration grace) {
  co_await async::detail::poll_until_set(std::move(stop));
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The grace counts from the moment the flag is seen, not from the start of the call.
  const auto deadline = async::Clock::now() + grace;
  while (refresh_in_flight(*api) && async::Clock::now() < deadline) {
    timer.expires_after(kRefreshPoll);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace tovrel::incoming::detail
