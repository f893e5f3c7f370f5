#include "core/net/parked_waits.hpp"

#include <vector>

#include "core/net/exchange_state.hpp"

namespace tovrel::net::detail {

ParkedWaits::ParkedWaits(boost::asio::execution_context& context)
    : boost::asio::execution_context::service(context), registry_(std::make_shared<Registry>()) {}

void ParkedWaits::shutdown() {
  // Dropping a wait may destroy other exchanges, which leave the set meanwhile, so the live
  // ones are taken out first.
  std::vector<std::shared_ptr<ExchangeState>> live;
  {
    std::lock_guard lock(registry_->mutex);
    for (ExchangeState* s : registry_->states) {
      if (auto p = s->weak_from_this().lock()) {
        live.push_back(std::move(p));
      }
    }
  }
  for (auto& s : live) {
    s->drop_parked_wait();
  }
}

}  // namespace tovrel::net::detail
