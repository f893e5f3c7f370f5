#pragma once
// Internal to the HTTP client. A parked wait holds the awaiting coroutine, and the coroutine
// holds the exchange: a cycle that only the wait's completion breaks. When the runtime shuts
// down with waits still parked, this service of the consumers' context drops them, so the
// coroutines, and with them the exchanges and their transfers, are destroyed instead of leaked.
// The set itself is shared with the exchanges: some outlive the service (the runtime's I/O
// context goes last) and still leave the set.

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

  struct Registry {
    std::mutex mutex;
    std::unordered_set<ExchangeState*> states;
  };

  explicit ParkedWaits(boost::asio::execution_context& context);

  const std::shared_ptr<Registry>& registry() const { return registry_; }

 private:
  // Runs once every thread of the runtime has stopped.
  void shutdown() override;

  std::shared_ptr<Registry> registry_;
};

}  // namespace tovrel::net::detail
