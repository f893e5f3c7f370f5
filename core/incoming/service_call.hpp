#pragma once
// The receiver's service calls and live downloads, run so that Ctrl-C ends them within about
// 100 ms. A sign-in refresh already on its way is the one thing not cut: the service rotates
// refresh tokens, so a lost reply would sign the user out. The call is then given up to a grace
// period for the refresh to finish and be stored.

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "core/api/api_client.hpp"
#include "core/async/task.hpp"
#include "core/async/time.hpp"
#include "core/async/until_stopped.hpp"
#include "core/base/error.hpp"
#include "core/base/stop_flag.hpp"

namespace tovrel::incoming {

inline constexpr std::chrono::seconds kRefreshGrace{5};

namespace detail {
// Ends once the flag is seen set (polled every 100 ms) and no sign-in refresh holds the client's
// refresh lock, or the grace after the flag has passed.
async::Task<void> stop_seen(StopFlag stop, std::shared_ptr<api::ApiClient> api,
                            async::Clock::duration grace);
}  // namespace detail

// Runs op until it completes or the flag is seen set: Cancelled then, and at once when the flag
// is set before the start. A success that lands as the flag is seen keeps its value.
template <class T>
async::Task<Result<T>> call_unless_stopped(async::Task<Result<T>> op, StopFlag stop,
                                           std::shared_ptr<api::ApiClient> api,
                                           async::Clock::duration grace = kRefreshGrace) {
  if (stop.is_set()) {
    co_return fail(CoreError::cancelled());
  }
  async::Task<void> stopper = detail::stop_seen(std::move(stop), std::move(api), grace);
  co_return co_await async::run_until(std::move(op), std::move(stopper));
}

}  // namespace tovrel::incoming
