#include "core/async/time.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>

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

namespace {

Task<bool> first_of_here(Task<void> op, Clock::duration d) {
  using namespace asio::experimental::awaitable_operators;
  co_await asio::this_coro::throw_if_cancelled(false);
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  const auto winner = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  co_return winner.index() == 0;
}

}  // namespace

Task<bool> first_of_erased(Task<void> op, Clock::duration d) {
  Task<bool> race = first_of_here(std::move(op), d);
  co_return co_await on_own_strand(std::move(race));
}

namespace {

// What the caller's cancellation and the race's end share; touched only on the race's strand.
struct RaceLink {
  asio::cancellation_signal signal;
  bool done = false;
};

// Sits in the caller's cancellation slot and carries a cancel over to the race's strand, where it
// is emitted unless the race has ended. It holds the link, so a late cancel never reaches a freed
// signal (Asio's own forwarding for an awaiting caller keeps only a raw pointer).
struct ForwardCancel {
  std::shared_ptr<RaceLink> link;
  asio::strand<Executor> strand;

  void operator()(asio::cancellation_type type) const {
    asio::post(strand, [link = link, type] {
      if (!link->done) {
        link->signal.emit(type);
      }
    });
  }
};

}  // namespace

Task<bool> on_own_strand(Task<bool> race) {
  asio::strand<Executor> strand = asio::make_strand(co_await asio::this_coro::executor);
  auto link = std::make_shared<RaceLink>();
  auto initiation = [strand, link, race = std::move(race)](auto handler) mutable {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.template emplace<ForwardCancel>(ForwardCancel{link, strand});
    }
    // Runs on the strand; the caller resumes on its own executor.
    auto resume = [handler = std::move(handler), link](std::exception_ptr e, bool won) mutable {
      link->done = true;
      const auto ex = asio::get_associated_executor(handler);
      asio::dispatch(ex, [h = std::move(handler), e, won]() mutable { std::move(h)(e, won); });
    };
    asio::co_spawn(strand, std::move(race),
                   asio::bind_cancellation_slot(link->signal.slot(), std::move(resume)));
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                          void(std::exception_ptr, bool)>(std::move(initiation),
                                                                          asio::use_awaitable);
}

}  // namespace detail

}  // namespace tovrel::async
