#include "core/net/wait_slot.hpp"

#include <algorithm>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/blocking.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution/relationship.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tovrel::net::detail {

namespace asio = boost::asio;

// Installed in the consumer's cancellation slot; the cancellation is carried over to the strand.
struct WaitSlot::CancelWait {
  std::weak_ptr<WaitSlot> slot;
  std::uint64_t id;
  CurlLoop::Strand strand;

  void operator()(asio::cancellation_type type) const {
    if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                 asio::cancellation_type::total)) == asio::cancellation_type::none) {
      return;
    }
    asio::post(strand, [slot = slot, id = id] {
      if (auto s = slot.lock()) {
        s->on_cancelled(id);
      }
    });
  }
};

WaitSlot::WaitSlot(Owner& owner, const CurlLoop::Strand& strand, asio::any_io_executor executor)
    : owner_(owner), strand_(strand), executor_(std::move(executor)), timer_(strand) {}

async::Task<Delivery> WaitSlot::wait(std::shared_ptr<WaitSlot> self, WaitKind kind,
                                     std::optional<Duration> limit) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Delivery)>(
      [self = std::move(self), kind, limit](auto handler) {
        const std::uint64_t id = self->next_id_.fetch_add(1) + 1;
        // Tracked, so the consumer's context keeps running while its wait is parked here.
        asio::any_io_executor ex =
            asio::prefer(asio::get_associated_executor(handler, self->executor_),
                         asio::execution::outstanding_work.tracked);
        // Type-erasing the handler interposes its own cancellation state, so the cancellation
        // handler goes into the erased handler's slot, after the conversion.
        asio::any_completion_handler<void(Delivery)> h(std::move(handler));
        auto slot = h.get_cancellation_slot();
        if (slot.is_connected()) {
          slot.template emplace<CancelWait>(CancelWait{self, id, self->strand_});
        }
        // Handed over through the slot rather than inside the posted function: a handler of the
        // consumer's must never wait in the I/O context's queue, which is destroyed after the
        // consumer's context.
        {
          std::lock_guard lock(self->incoming_mutex_);
          self->incoming_.push_back(Incoming{limit, Waiter{kind, std::move(h), std::move(ex), id}});
        }
        asio::dispatch(self->strand_, [self] { self->take_incoming(self); });
      },
      asio::use_awaitable);
}

void WaitSlot::take_incoming(const std::weak_ptr<WaitSlot>& self) {
  std::vector<Incoming> batch;
  {
    std::lock_guard lock(incoming_mutex_);
    batch.swap(incoming_);
  }
  for (auto& in : batch) {
    install(self, in.limit, std::move(in.waiter));
  }
}

void WaitSlot::install(const std::weak_ptr<WaitSlot>& self, std::optional<Duration> limit,
                       Waiter waiter) {
  if (waiter_) {
    deliver(std::move(waiter),
            Delivery{Delivery::Kind::Failed,
                     {},
                     CoreError::other("another wait on this HTTP exchange is pending")});
    return;
  }
  const std::uint64_t id = waiter.id;
  last_installed_id_ = std::max(last_installed_id_, id);
  if (early_cancel_id_ == id) {
    early_cancel_id_.reset();
    deliver(std::move(waiter), Delivery{Delivery::Kind::Cancelled, {}, CoreError::cancelled()});
    return;
  }
  waiter_.emplace(std::move(waiter));
  if (limit) {
    timer_.expires_after(*limit);
    timer_.async_wait(
        asio::bind_executor(strand_, [weak = self, id](const boost::system::error_code& ec) {
          if (ec) {
            return;
          }
          if (auto s = weak.lock()) {
            s->on_timer(id);
          }
        }));
  }
  owner_.wait_parked();
}

void WaitSlot::drop() {
  // Moved out first: destroying the handler destroys the awaiting coroutine, whose exchange
  // then posts its abort.
  std::optional<Waiter> parked = std::move(waiter_);
  waiter_.reset();
  std::vector<Incoming> incoming;
  {
    std::lock_guard lock(incoming_mutex_);
    incoming.swap(incoming_);
  }
}

void WaitSlot::on_timer(std::uint64_t id) {
  if (waiter_ && waiter_->id == id) {
    complete(Delivery{Delivery::Kind::TimedOut, {}, {}});
  }
}

void WaitSlot::on_cancelled(std::uint64_t id) {
  if (waiter_ && waiter_->id == id) {
    complete(Delivery{Delivery::Kind::Cancelled, {}, CoreError::cancelled()});
  } else if (id > last_installed_id_) {
    // Cancelled from another thread before its wait got here: it ends as it arrives.
    early_cancel_id_ = id;
  }
}

void WaitSlot::complete(Delivery d) {
  Waiter w = std::move(*waiter_);
  waiter_.reset();
  timer_.cancel();
  deliver(std::move(w), std::move(d));
}

void WaitSlot::deliver(Waiter w, Delivery d) {
  // Always queued, never run here: the consumer never resumes inside a curl callback or on the
  // strand. As a continuation it runs next on this thread when that is one of its executor's
  // (its chunk still in this core's cache) instead of waking a sleeping thread.
  const auto ex = asio::prefer(asio::require(w.executor, asio::execution::blocking.never),
                               asio::execution::relationship.continuation);
  ex.execute([h = std::move(w.handler), d = std::move(d)]() mutable {
    // Cleared on the consumer's executor, where its cancellation is emitted, never from here:
    // a cancel emitted meanwhile finds the wait gone and does nothing.
    auto slot = h.get_cancellation_slot();
    if (slot.is_connected()) {
      slot.clear();
    }
    std::move(h)(std::move(d));
  });
}

}  // namespace tovrel::net::detail
