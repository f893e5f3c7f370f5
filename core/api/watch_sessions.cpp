/*
 * Builds and sends the requests that open a watch transfer and post actions on it.
 * create_watch_session checks an optional upload-link token, makes a fresh creation id and builds
 * the body with build_watch_session_body. With a token it sends that body through
 * request_watch_session to the token's upload path with no token; without one it goes through
 * send_authorized to the desktop endpoint. post_session_action checks the session's transferId
 * before it enters the path, then posts the action with the session's sender token. Failures come
 * back as error results, and the UUID generator's exception becomes one too.
 */
#include "core/api/watch_sessions.hpp"

#include <exception>
#include <utility>

#include "core/api/authorized_request.hpp"
#include "core/api/resource_id.hpp"
#include "core/base/uuid.hpp"
#include "core/json/decode.hpp"

namespace tovrel::api {

namespace {

// The exact length an upload-link token must have; any other length fails before a single
// character is read.
constexpr std::size_t kUploadLinkTokenLength = 48;

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

// Checks the length first, then each character with is_hex_digit, which accepts both cases of a to
// f; an empty string or a 47-character one gives false.
bool is_upload_link_token(std::string_view token) {
  if (token.size() != kUploadLinkTokenLength) {
    return false;
  }
  for (const char c : token) {
    if (!is_hex_digit(c)) {
      return false;
    }
  }
  return true;
}

nlohmann::json build_watch_session_body(const std::string& creation_request_id,
                                        const std::optional<std::string>& title,
                                        std::uint32_t grace_seconds,
                                        const std::optional<std::string>& password) {
  nlohmann::json body = nlohmann::json::object();
  body["creationRequestId"] = creation_request_id;
  // An absent password or title is sent as an explicit JSON null, so both keys are present in
  // every body.
  body["password"] = password ? nlohmann::json(*password) : nlohmann::json(nullptr);
  body["title"] = title ? nlohmann::json(*title) : nlohmann::json(nullptr);
  body["watchGraceSeconds"] = grace_seconds;
  body["watchSession"] = true;
  return body;
}

async::Task<Result<WatchSession>> request_watch_session(std::shared_ptr<ApiClient> api,
                                                        Method method, std::string path,
                                                        std::optional<std::string> token,
                                                        nlohmann::json body) {
  co_return co_await send_api_request<WatchSession>(std::move(api), method, std::move(path),
                                                    std::move(body), std::move(token));
}

async::Task<Result<WatchSession>> create_watch_session(
    std::shared_ptr<ApiClient> api, std::optional<std::string> title, std::uint32_t grace_seconds,
    std::optional<std::string> password, std::optional<std::string> upload_link_token) {
  // Checked here too: the token becomes a path segment.
  if (upload_link_token && !is_upload_link_token(*upload_link_token)) {
    // A malformed token ends the call here, before a creation id is made or any request is sent.
    co_return fail(CoreError::other("Invalid resource id."));
  }
  std::string creation_request_id;
  // new_uuid_v4 can throw; its message is turned into an error result, so this coroutine does not
  // throw for it.
  try {
    creation_request_id = new_uuid_v4();
  } catch (const std::exception& e) {
    co_return fail(CoreError::other(e.what()));
  }
  nlohmann::json body =
      build_watch_session_body(creation_request_id, title, grace_seconds, password);

  if (upload_link_token) {
    // Through another account's upload link: no sign-in needed, none sent.
    co_return co_await request_watch_session(std::move(api), Method::Post,
                                             "/api/u/" + *upload_link_token, std::nullopt,
                                             std::move(body));
  }
  co_return co_await send_authorized<WatchSession>(
      std::move(api), Method::Post, std::string("/api/desktop/v1/watch-sessions"), std::move(body));
}

async::Task<Result<nlohmann::json>> post_session_action(std::shared_ptr<ApiClient> api,
                                                        WatchSession session, std::string action) {
  // The transferId is pasted into the request path, so it is checked first; a bad id ends with its
  // own error and no request.
  if (auto ok = check_resource_id(session.transferId); !ok) {
    co_return fail(std::move(ok.error()));
  }
  nlohmann::json body = nlohmann::json::object();
  body["action"] = std::move(action);
  // A heartbeat reply may carry a new sender token: a reply that is not JSON is never quoted.
  co_return co_await send_api_request<nlohmann::json>(
      std::move(api), Method::Post, "/api/transfers/" + session.transferId + "/session",
      std::move(body), std::move(session.senderToken), Excerpt::Hidden);
}

}  // namespace tovrel::api
