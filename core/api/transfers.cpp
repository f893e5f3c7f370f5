#include "core/api/transfers.hpp"

#include <utility>

#include "core/api/auth_calls.hpp"
#include "core/api/request_pipeline.hpp"
#include "core/api/resource_id.hpp"
#include "core/async/time.hpp"

namespace tovrel::api {

namespace {

constexpr std::string_view kTransfersPath = "/api/desktop/v1/transfers";
constexpr std::string_view kUploadLinksPath = "/api/upload-links";
constexpr std::uint32_t kCreateAttempts = 5;

}  // namespace

async::Task<Result<CreateTransferResp>> create_transfer(std::shared_ptr<ApiClient> api,
                                                        std::string creationRequestId) {
  co_return co_await create_transfer(std::move(api), std::move(creationRequestId),
                                     &async::sleep_retry_backoff);
}

async::Task<Result<CreateTransferResp>> create_transfer(std::shared_ptr<ApiClient> api,
                                                        std::string creationRequestId,
                                                        RetryPause pause) {
  for (std::uint32_t attempt = 1;; ++attempt) {
    Result<CreateTransferResp> outcome = fail(CoreError::other(""));
    if (auto token = co_await get_access_token(api); !token) {
      outcome = fail(std::move(token.error()));
    } else {
      // The same creationRequestId on every attempt lets the service hand back the transfer
      // that an earlier, unanswered attempt created.
      nlohmann::json body = {{"creationRequestId", creationRequestId}};
      outcome = co_await send_api_request<CreateTransferResp>(
          api, Method::Post, std::string(kTransfersPath), std::move(body), std::move(*token));
    }
    if (outcome || attempt >= kCreateAttempts || !is_transient_error(outcome.error())) {
      co_return outcome;
    }
    co_await pause(attempt);
  }
}

async::Task<Result<nlohmann::json>> list_transfers(std::shared_ptr<ApiClient> api) {
  auto token = co_await get_access_token(api);
  if (!token) {
    co_return fail(std::move(token.error()));
  }
  // The listing carries share links: a broken reply is not quoted.
  co_return co_await send_api_request<nlohmann::json>(std::move(api), Method::Get,
                                                      std::string(kTransfersPath), std::nullopt,
                                                      std::move(*token), Excerpt::Hidden);
}

async::Task<VoidResult> delete_transfer(std::shared_ptr<ApiClient> api, std::string id) {
  // Checked before anything else so that a bad id costs no request, not even a token refresh.
  if (auto valid = check_resource_id(id); !valid) {
    co_return fail(std::move(valid.error()));
  }
  auto token = co_await get_access_token(api);
  if (!token) {
    co_return fail(std::move(token.error()));
  }
  co_return co_await send_api_request_no_content(std::move(api), Method::Delete,
                                                 std::string(kTransfersPath) + "/" + id,
                                                 std::nullopt, std::move(*token));
}

async::Task<Result<nlohmann::json>> request_upload_links(std::shared_ptr<ApiClient> api,
                                                         std::optional<nlohmann::json> body) {
  auto token = co_await get_access_token(api);
  if (!token) {
    co_return fail(std::move(token.error()));
  }
  const Method method = body ? Method::Post : Method::Get;
  // Upload links carry their tokens: a broken reply is not quoted.
  co_return co_await send_api_request<nlohmann::json>(
      std::move(api), method, std::string(kUploadLinksPath), std::move(body), std::move(*token),
      Excerpt::Hidden);
}

std::optional<nlohmann::json> build_title_password_body(std::optional<std::string> title,
                                                        std::optional<std::string> password) {
  if (!title) {
    return std::nullopt;
  }
  nlohmann::json body = nlohmann::json::object();
  body["title"] = std::move(*title);
  body["password"] = password ? nlohmann::json(std::move(*password)) : nlohmann::json(nullptr);
  return body;
}

}  // namespace tovrel::api
