#pragma once
// Internal to the HTTP client. All of a runtime's HTTP clients run their curl work on one
// thread of their own, with an io_context of its own: a transfer's receive buffer, its socket
// and its state then stay in one core's cache, and curl's many small steps cost no wake-up of
// another thread. Consumers keep running on the runtime's workers.
//
// It is a service of the consumers' context, so it lives exactly as long as that context. It
// also keeps the set of exchanges, for their parked waits: a parked wait holds the awaiting
// coroutine, and the coroutine holds the exchange, a cycle that only the wait's completion
// breaks. When the context shuts down with waits still parked, they are dropped, so the
// coroutines, and with them the exchanges and their transfers, are destroyed instead of leaked.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>

namespace tovrel::net::detail {

class ExchangeState;

class IoThread : public boost::asio::execution_context::service {
 public:
  using key_type = IoThread;
  static inline boost::asio::execution_context::id id;

  // Starts the thread.
  explicit IoThread(boost::asio::execution_context& owner);
  ~IoThread() override;

  boost::asio::any_io_executor executor();

  void add(ExchangeState* state);
  void remove(ExchangeState* state);

 private:
  // The owner's threads have stopped: this thread stops too, then the parked waits go.
  void shutdown() override;

  std::mutex mutex_;
  std::unordered_set<ExchangeState*> states_;
  // Destroyed first: the handlers it still holds release exchanges, which leave states_.
  std::optional<boost::asio::io_context> io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::thread thread_;
};

}  // namespace tovrel::net::detail
