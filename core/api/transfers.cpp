#include "core/api/transfers.hpp"

#include <utility>

#include "core/api/authorized_request.hpp"
#include "core/api/resource_id.hpp"
#include "core/async/retry.hpp"

namespace tovrel::api {

namespace {

constexpr std::string_view kTransfersPath = "/api/desktop/v1/transfers";
constexpr std::string_view kUploadLinksPath = "/api/upload-links";
constexpr std::uint32_t kCreateAttempts = 5;

}  // namespace

async::Task<Result<CreateTransferResp>> create_transfer(std::shared_ptr<ApiClient> api,
                                                        std::string creationRequestId) {
  RetrySleep sleep = &async::sleep;
  co_return co_await create_transfer(std::move(api), std::move(creationRequestId),
                                     std::move(sleep));
}

async::Task<Result<CreateTransferResp>> create_transfer(std::shared_ptr<ApiClient> api,
                                                        std::string creationRequestId,
                                                        RetrySleep sleep) {
  async::RetryRule rule{.attempts = kCreateAttempts};
  rule.sleep = std::move(sleep);
  // The same creationRequestId on every attempt lets the service hand back the transfer that an
  // earlier, unanswered attempt created; a failed token refresh counts as an attempt.
  std::function<async::Task<Result<CreateTransferResp>>(std::uint32_t)> attempt =
      [api, creationRequestId](std::uint32_t) {
        nlohmann::json body = {{"creationRequestId", creationRequestId}};
        return send_authorized<CreateTransferResp>(api, Method::Post, std::string(kTransfersPath),
                                                   std::move(body));
      };
  co_return co_await async::retry<CreateTransferResp>(std::move(rule), std::move(attempt));
}

async::Task<Result<nlohmann::json>> list_transfers(std::shared_ptr<ApiClient> api) {
  // The listing carries share links: a broken reply is not quoted.
  co_return co_await send_authorized<nlohmann::json>(
      std::move(api), Method::Get, std::string(kTransfersPath), std::nullopt, Excerpt::Hidden);
}

async::Task<VoidResult> delete_transfer(std::shared_ptr<ApiClient> api, std::string id) {
  // The sign-in first, so that a signed-out user is told to sign in whatever the id; a bad id
  // then sends no request.
  auto token = co_await detail::account_token(api, TokenUse::Required);
  if (!token) {
    co_return fail(std::move(token.error()));
  }
  if (auto valid = check_resource_id(id); !valid) {
    co_return fail(std::move(valid.error()));
  }
  co_return co_await send_api_request_no_content(std::move(api), Method::Delete,
                                                 std::string(kTransfersPath) + "/" + id,
                                                 std::nullopt, std::move(*token));
}

async::Task<Result<nlohmann::json>> request_upload_links(std::shared_ptr<ApiClient> api,
                                                         std::optional<nlohmann::json> body) {
  const Method method = body ? Method::Post : Method::Get;
  // Upload links carry their tokens: a broken reply is not quoted.
  co_return co_await send_authorized<nlohmann::json>(
      std::move(api), method, std::string(kUploadLinksPath), std::move(body), Excerpt::Hidden);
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
