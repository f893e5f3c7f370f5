#pragma once
// A service call made for the signed-in account: the account's access token first, then the
// request pipeline with it.

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "core/api/api_client.hpp"
#include "core/api/auth_calls.hpp"
#include "core/api/request_pipeline.hpp"
#include "core/async/task.hpp"
#include "core/base/error.hpp"

namespace tovrel::api {

enum class TokenUse : std::uint8_t {
  // No token, no request: the token's error is the call's.
  Required,
  // Public calls that say more to a signed-in user: any failure to get a token sends none.
  IfSignedIn,
};

namespace detail {

// The bearer token of an account call, or the error that ends it.
async::Task<Result<std::optional<std::string>>> account_token(std::shared_ptr<ApiClient> api,
                                                              TokenUse use);

}  // namespace detail

// get_access_token, then send_api_request with the token. `path` may carry the error of a
// path that could not be built: it ends the call after the token was asked for (so a stale
// token is refreshed either way) and before anything else is sent.
template <class T>
async::Task<Result<T>> send_authorized(std::shared_ptr<ApiClient> api, Method method,
                                       Result<std::string> path, std::optional<nlohmann::json> body,
                                       Excerpt excerpt = Excerpt::Shown,
                                       TokenUse use = TokenUse::Required) {
  auto token = co_await detail::account_token(api, use);
  if (!token) {
    co_return fail(std::move(token.error()));
  }
  if (!path) {
    co_return fail(std::move(path.error()));
  }
  co_return co_await send_api_request<T>(std::move(api), method, std::move(*path), std::move(body),
                                         std::move(*token), excerpt);
}

// The same for a call whose 2xx body is dropped.
async::Task<VoidResult> send_authorized_no_content(std::shared_ptr<ApiClient> api, Method method,
                                                   std::string path,
                                                   std::optional<nlohmann::json> body);

}  // namespace tovrel::api
