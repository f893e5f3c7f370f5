#pragma once
// Internal to the HTTP client. A parked wait holds the awaiting coroutine, and the coroutine
// holds the exchange: a cycle that only the wait's completion breaks. When the runtime shuts
// down with waits still parked, this service of the runtime's context drops them, so the
// coroutines, and with them the exchanges and their transfers, are destroyed instead of leaked.

#include <boost/asio/execution_context.hpp>
#include <memory>
#include <mutex>
#include <unordered_set>

namespace tovrel::net::detail {

class ExchangeState;

class ParkedWaits : public boost::asio::execution_context::service {
 public:
  using key_type = ParkedWaits;
  static inline boost::asio::execution_context::id id;

  explicit ParkedWaits(boost::asio::execution_context& context);

  void add(ExchangeState* state);
  void remove(ExchangeState* state);

 private:
  void shutdown() override;

  std::mutex mutex_;
  std::unordered_set<ExchangeState*> states_;
};

}  // namespace tovrel::net::detail
