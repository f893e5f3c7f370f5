#include "core/net/io_thread.hpp"

#include <memory>
#include <vector>

#include "core/net/exchange_state.hpp"

namespace tovrel::net::detail {

IoThread::IoThread(boost::asio::execution_context& owner)
    : boost::asio::execution_context::service(owner) {
  io_.emplace(1);
  work_.emplace(io_->get_executor());
  thread_ = std::thread([io = &*io_] { io->run(); });
}

IoThread::~IoThread() {
  if (thread_.joinable()) {
    shutdown();
  }
  // Handlers still queued (aborts posted while everything shut down) are destroyed here, with
  // the exchanges they hold; nothing runs concurrently any more.
  io_.reset();
}

boost::asio::any_io_executor IoThread::executor() {
  return io_->get_executor();
}

void IoThread::add(ExchangeState* state) {
  std::lock_guard lock(mutex_);
  states_.insert(state);
}

void IoThread::remove(ExchangeState* state) {
  std::lock_guard lock(mutex_);
  states_.erase(state);
}

void IoThread::shutdown() {
  if (thread_.joinable()) {
    work_.reset();
    io_->stop();
    thread_.join();
  }
  // Dropping a wait may destroy other exchanges, which leave the set meanwhile, so the live
  // ones are taken out first.
  std::vector<std::shared_ptr<ExchangeState>> live;
  {
    std::lock_guard lock(mutex_);
    for (ExchangeState* s : states_) {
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
