#include "core/net/http_client.hpp"

#include "core/net/curl_loop.hpp"
#include "core/net/exchange_state.hpp"

namespace tovrel::net {

HttpClient::HttpClient(async::Executor executor)
    : HttpClient(std::move(executor), ProxyEnvironment::from_environment()) {}

HttpClient::HttpClient(async::Executor executor, ProxyEnvironment proxies)
    : loop_(std::make_shared<detail::CurlLoop>(executor)),
      settings_(std::make_shared<const detail::ClientSettings>(
          detail::ClientSettings{std::move(proxies)})) {}

HttpClient::~HttpClient() = default;
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

HttpExchange HttpClient::start(HttpRequest request) const {
  auto state = std::make_shared<detail::ExchangeState>(loop_, settings_, std::move(request));
  state->post_begin();
  return HttpExchange(std::move(state));
}

}  // namespace tovrel::net
