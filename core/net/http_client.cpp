/*
 * Sets up the client's loops and shared settings once, then starts each request as an
 * ExchangeState on one of those loops. Ordinary requests always use loop_. Bulk requests rotate
 * over bulk_->loops, which holds loop_ first and then one extra loop for each further I/O
 * executor.
 */
#include "core/net/http_client.hpp"

#include <atomic>
#include <vector>

#include "core/async/runtime.hpp"
#include "core/net/curl_loop.hpp"
#include "core/net/exchange_state.hpp"

namespace tovrel::net {

HttpClient::HttpClient(async::Executor executor)
    : HttpClient(std::move(executor), ProxyEnvironment::from_environment()) {}

// Filled only by the constructor. Afterwards start() reads it from any thread, so the rotation
// counter is atomic.
struct HttpClient::BulkLoops {
  std::vector<std::shared_ptr<detail::CurlLoop>> loops;
  std::atomic<std::size_t> next{0};
};

HttpClient::HttpClient(async::Executor executor, ProxyEnvironment proxies)
    : loop_(std::make_shared<detail::CurlLoop>(executor)),
      bulk_(std::make_shared<BulkLoops>()),
      settings_(std::make_shared<const detail::ClientSettings>(
          detail::ClientSettings{std::move(proxies)})) {
  // The first I/O thread's loop is the service calls' own; the others are made here.
  const std::vector<async::Executor> io = async::io_executors_of(executor);
  // Putting loop_ first means the list always holds at least one loop, so the modulo in start()
  // never divides by zero.
  bulk_->loops.push_back(loop_);
  for (std::size_t i = 1; i < io.size(); ++i) {
    bulk_->loops.push_back(std::make_shared<detail::CurlLoop>(executor, io[i]));
  }
}

HttpClient::~HttpClient() = default;
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

HttpExchange HttpClient::start(HttpRequest request) const {
  std::shared_ptr<detail::CurlLoop> loop = loop_;
  if (request.bulk) {
    // Relaxed order is enough because only distinct turns matter, and wrapping on overflow just
    // restarts the rotation. With three loops, turns 0, 1, 2 and 3 pick loops 0, 1, 2 and 0.
    const std::size_t turn = bulk_->next.fetch_add(1, std::memory_order_relaxed);
    loop = bulk_->loops[turn % bulk_->loops.size()];
  }
  auto state =
      std::make_shared<detail::ExchangeState>(std::move(loop), settings_, std::move(request));
  // The state is handed to its loop before the handle is returned.
  state->post_begin();
  return HttpExchange(std::move(state));
}

}  // namespace tovrel::net
