/*
 * Builds an ApiClient for one run and reads or changes its session state. The server origin comes
 * from an override or the config file, and an invalid address falls back to the public origin with
 * the error kept, so calls fail later in get_api_base_url rather than here. A stored sign-in is
 * restored only for exactly that origin, alongside normalized transfer limits and an HTTP client
 * from the given factory. The accessors read the session under its lock, and set_server_url drops
 * the sign-in whenever the origin changes.
 */
#include "core/api/session_loader.hpp"

#include <exception>
#include <utility>

#include "core/async/runtime.hpp"
#include "core/config/server_url.hpp"
#include "core/config/stored_signin.hpp"
#include "core/config/transfer_settings.hpp"
#include "core/limits/transfer_limits.hpp"
#include "core/net/http_client.hpp"

namespace tovrel::api {

namespace {

SessionState choose_server(const config::AuthStore& store,
                           const std::optional<std::string>& serverOverride) {
  // With an override "config.json" is not read at all.
  const std::optional<std::string> address =
      serverOverride ? serverOverride : config::read_config_file(store);
  // Without an override or a config address the public origin is validated like any other.
  auto origin =
      config::validate_server_url(address ? std::string_view(*address) : config::kPublicOrigin);
  SessionState state;
  if (origin) {
    state.serverUrl = std::move(*origin);
  } else {
    // The fallback origin is stored but unusable: get_api_base_url fails with "invalid server URL"
    // while serverUrlError is set.
    state.serverUrl = std::string(config::kPublicOrigin);
    state.serverUrlError = std::move(origin.error());
  }
  return state;
}

// The stored sign-in counts only for exactly the chosen origin, byte for byte.
void restore_sign_in(const config::AuthStore& store, SessionState& state) {
  // With an invalid server there is no chosen origin to match, so no user or refresh token is
  // loaded.
  if (state.serverUrlError) {
    return;
  }
  const std::optional<config::AuthFile> file = config::read_auth_file(store);
  // A missing file, a file without an origin, or an origin that differs in any byte leaves the
  // session signed out.
  if (!file || !file->serverUrl || *file->serverUrl != state.serverUrl) {
    return;
  }
  state.user = file->user;
  state.refreshToken = config::read_stored_refresh_token(store, *file);
}

std::shared_ptr<net::HttpClient> runtime_http_client() {
  return std::make_shared<net::HttpClient>(async::Runtime::current().executor());
}

}  // namespace

Result<std::shared_ptr<ApiClient>> load_session(std::shared_ptr<const config::AuthStore> store,
                                                std::optional<std::string> serverOverride) {
  return load_session(std::move(store), std::move(serverOverride), runtime_http_client);
}

Result<std::shared_ptr<ApiClient>> load_session(std::shared_ptr<const config::AuthStore> store,
                                                std::optional<std::string> serverOverride,
                                                const HttpClientFactory& make_http_client) {
  std::shared_ptr<net::HttpClient> http;
  // Only this step is guarded: a factory that throws becomes Other "internal error: cannot start
  // the HTTP client: …" instead of escaping.
  try {
    http = make_http_client();
  } catch (const std::exception& e) {
    return fail(
        CoreError::other(std::string("internal error: cannot start the HTTP client: ") + e.what()));
  }
  SessionState state = choose_server(*store, serverOverride);
  restore_sign_in(*store, state);
  std::shared_ptr<limits::TransferLimits> limits =
      limits::normalize_transfer_limits(config::read_transfer_settings(store->config_dir()));
  return std::make_shared<ApiClient>(std::move(limits), std::move(http), std::move(store),
                                     std::move(state),
                                     progress::ControlDiagnosticSink::from_environment());
}

async::Task<Result<std::string>> get_api_base_url(std::shared_ptr<ApiClient> api) {
  auto session = co_await api->session.lock();
  // The check and the read happen under one lock, so a concurrent set_server_url is seen either
  // whole or not at all.
  if (session->serverUrlError) {
    co_return fail(CoreError::other("invalid server URL: " + *session->serverUrlError));
  }
  co_return session->serverUrl;
}

async::Task<std::string> get_server_url(std::shared_ptr<ApiClient> api) {
  auto session = co_await api->session.lock();
  co_return session->serverUrl;
}

async::Task<std::optional<config::StoredUser>> get_current_user(std::shared_ptr<ApiClient> api) {
  auto session = co_await api->session.lock();
  co_return session->user;
}

async::Task<void> set_server_url(std::shared_ptr<ApiClient> api, std::string url) {
  auto session = co_await api->session.lock();
  // Setting the same origin keeps the sign-in but still clears any earlier URL error.
  if (url != session->serverUrl) {
    session->clear_sign_in();
    // Still under the session lock, so the held and the stored sign-in change together.
    std::shared_ptr<const config::AuthStore> store = api->authStore;
    // A named job: GCC 12 destroys a prvalue argument of a coroutine twice.
    auto job = [store] { config::clear_stored_auth(*store); };
    (void)co_await async::run_blocking(std::move(job));
  }
  // The new URL is stored without validation, and serverUrlError is reset, so later calls use it
  // as given.
  session->serverUrl = std::move(url);
  session->serverUrlError.reset();
}

}  // namespace tovrel::api
