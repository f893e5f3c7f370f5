/*
 * Fetches the account token for authorized calls and sends calls whose body is dropped.
 */
#include "core/api/authorized_request.hpp"

namespace tovrel::api {

namespace detail {

async::Task<Result<std::optional<std::string>>> account_token(std::shared_ptr<ApiClient> api,
                                                              TokenUse use) {
  auto token = co_await get_access_token(std::move(api));
  if (token) {
    co_return std::optional<std::string>(std::move(*token));
  }
  // With IfSignedIn, every token failure, whether signed out or a failed refresh, becomes an empty
  // token and the request goes without one. With Required, the token's error ends the call.
  if (use == TokenUse::IfSignedIn) {
    co_return std::optional<std::string>();
  }
  co_return fail(std::move(token.error()));
}

}  // namespace detail

async::Task<VoidResult> send_authorized_no_content(std::shared_ptr<ApiClient> api, Method method,
                                                   std::string path,
                                                   std::optional<nlohmann::json> body) {
  auto token = co_await detail::account_token(api, TokenUse::Required);
  if (!token) {
    co_return fail(std::move(token.error()));
  }
  // The path here is a plain string, so there is no deferred path error to check after the token.
  co_return co_await send_api_request_no_content(std::move(api), method, std::move(path),
                                                 std::move(body), std::move(*token));
}

}  // namespace tovrel::api
