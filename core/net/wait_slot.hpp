#pragma once
// Internal to the HTTP client: the consumer's one wait on an exchange. A wait is handed over
// from the consumer's thread, parked on the strand until the exchange completes it (or its time
// limit passes, or the consumer cancels it), and resumed on the consumer's own executor.

#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/async/task.hpp"
#include "core/base/error.hpp"
#include "core/net/curl_loop.hpp"

namespace tovrel::net::detail {

// What a wait ends with.
struct Delivery {
  enum class Kind : std::uint8_t { Ready, Data, End, Failed, TimedOut, Cancelled };
  Kind kind = Kind::Failed;
  std::string data;
  CoreError error;
};

enum class WaitKind : std::uint8_t { Head, Chunk, BodyTaken };

class WaitSlot {
 public:
  using Duration = std::chrono::steady_clock::duration;

  // The exchange that holds the slot, as the slot sees it.
  class Owner {
   public:
    // On the strand: a wait was parked, and whatever can be delivered goes now. The only way
    // the slot's own handlers on the strand reach the exchange.
    virtual void wait_parked() = 0;

   protected:
    ~Owner() = default;
  };

  // `executor` is the consumers' (the fallback for a handler without one of its own).
  WaitSlot(Owner& owner, const CurlLoop::Strand& strand, boost::asio::any_io_executor executor);
  WaitSlot(const WaitSlot&) = delete;
  WaitSlot& operator=(const WaitSlot&) = delete;

  // Any thread. `self` is this slot, sharing its owner's lifetime (an aliasing pointer), so that
  // what runs later on the strand keeps the exchange alive.
  async::Task<Delivery> wait(std::shared_ptr<WaitSlot> self, WaitKind kind,
                             std::optional<Duration> limit);

  // The rest runs on the strand.
  bool parked() const { return waiter_.has_value(); }
  WaitKind kind() const { return waiter_->kind; }  // of the parked wait
  // Ends the parked wait with `d`.
  void complete(Delivery d);
  void stop_timer() { timer_.cancel(); }

  // Only while the runtime shuts down: destroys the waits' handlers without running them.
  void drop();

 private:
  struct Waiter {
    WaitKind kind;
    boost::asio::any_completion_handler<void(Delivery)> handler;
    boost::asio::any_io_executor executor;  // the handler's, with outstanding work tracked
    std::uint64_t id;
  };
  struct Incoming {
    std::optional<Duration> limit;
    Waiter waiter;
  };
  struct CancelWait;

  void take_incoming(const std::weak_ptr<WaitSlot>& self);
  void install(const std::weak_ptr<WaitSlot>& self, std::optional<Duration> limit, Waiter waiter);
  void on_timer(std::uint64_t id);
  void on_cancelled(std::uint64_t id);
  static void deliver(Waiter w, Delivery d);

  Owner& owner_;
  CurlLoop::Strand strand_;
  boost::asio::any_io_executor executor_;

  // Handed over in incoming_, then parked in waiter_ on the strand.
  std::mutex incoming_mutex_;
  std::vector<Incoming> incoming_;
  std::optional<Waiter> waiter_;
  std::uint64_t last_installed_id_ = 0;           // on the strand
  std::optional<std::uint64_t> early_cancel_id_;  // on the strand
  std::atomic<std::uint64_t> next_id_{0};
  boost::asio::steady_timer timer_;
};

}  // namespace tovrel::net::detail
