#include "core/async/own_strand.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <utility>

namespace tovrel::async {

namespace asio = boost::asio;

namespace {

// What the caller's cancel and the task's end share; touched only on the task's strand.
struct Link {
  asio::cancellation_signal signal;
  bool done = false;
};

// Sits in the caller's cancellation slot and carries a cancel over to the task's strand. It holds
// the link, so a cancel that arrives late finds it alive, and done.
struct ForwardCancel {
  std::shared_ptr<Link> link;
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

Task<void> on_own_strand(Task<void> task) {
  asio::strand<Executor> strand = asio::make_strand(co_await asio::this_coro::executor);
  auto link = std::make_shared<Link>();
  auto initiation = [strand, link, task = std::move(task)](auto handler) mutable {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.template emplace<ForwardCancel>(ForwardCancel{link, strand});
    }
    // Runs on the strand; the caller resumes on its own executor.
    auto resume = [handler = std::move(handler), link](std::exception_ptr e) mutable {
      link->done = true;
      const auto ex = asio::get_associated_executor(handler);
      asio::dispatch(ex, [h = std::move(handler), e]() mutable { std::move(h)(e); });
    };
    asio::co_spawn(strand, std::move(task),
                   asio::bind_cancellation_slot(link->signal.slot(), std::move(resume)));
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
      std::move(initiation), asio::use_awaitable);
}

}  // namespace tovrel::async
