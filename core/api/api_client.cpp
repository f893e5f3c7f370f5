/*
 * Builds the shared service handle and gives locked access to its session state. lock waits on the
 * FIFO mutex and returns a Lock that holds the guard and points at the state. unlock drops the
 * guard and the pointer together, so the state is reachable only while the guard is held.
 */
#include "core/api/api_client.hpp"

#include "core/net/http_client.hpp"

namespace tovrel::api {

async::Task<GuardedSession::Lock> GuardedSession::lock() {
  async::AsyncMutex::Guard guard = co_await mutex_.lock();
  co_return Lock(std::move(guard), &state_);
}

ApiClient::ApiClient(std::shared_ptr<limits::TransferLimits> limits_,
                     std::shared_ptr<net::HttpClient> httpClient_,
                     std::shared_ptr<const config::AuthStore> authStore_, SessionState session_,
                     progress::ControlDiagnosticSink controlDiagnostics_)
    : limits(std::move(limits_)),
      httpClient(std::move(httpClient_)),
      authStore(std::move(authStore_)),
      session(std::move(session_)),
      controlDiagnostics(std::move(controlDiagnostics_)) {}

// Out of line: the HTTP client is complete only here.
ApiClient::~ApiClient() = default;

}  // namespace tovrel::api
