#pragma once
// The transfer that a watch keeps open while it runs, and the events it reports on it.

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/api/api_client.hpp"
#include "core/api/request_pipeline.hpp"
#include "core/async/task.hpp"
#include "core/base/error.hpp"
#include "core/json/record.hpp"

namespace tovrel::api {

struct WatchSession {
  std::string transferId;
  std::string senderToken;  // a heartbeat reply may replace it
  std::string slug;         // empty when the service sends none

  bool operator==(const WatchSession&) const = default;
};

// Carries the sender token: failures never quote its strings.
constexpr auto json_record(std::type_identity<WatchSession>) {
  using R = WatchSession;
  return json::record<R>("WatchSession")
      .redacting()
      .field("transferId", &R::transferId)
      .field("senderToken", &R::senderToken)
      .field("slug", &R::slug, {.defaulted = true});
}

// Opens the watch transfer. With an upload-link token (48 hexadecimal digits, tested again here)
// it goes to "/api/u/{token}" without any Authorization; without one to
// "/api/desktop/v1/watch-sessions" with the account token. Every call makes a new
// creationRequestId.
async::Task<Result<WatchSession>> create_watch_session(
    std::shared_ptr<ApiClient> api, std::optional<std::string> title, std::uint32_t grace_seconds,
    std::optional<std::string> password, std::optional<std::string> upload_link_token);

// POST "/api/transfers/{id}/session" {"action": action} with the session's sender token; the
// reply is returned as whatever JSON it is (a heartbeat may carry a new "senderToken").
async::Task<Result<nlohmann::json>> post_session_action(std::shared_ptr<ApiClient> api,
                                                        WatchSession session, std::string action);

// The request pipeline decoding a WatchSession.
async::Task<Result<WatchSession>> request_watch_session(std::shared_ptr<ApiClient> api,
                                                        Method method, std::string path,
                                                        std::optional<std::string> token,
                                                        nlohmann::json body);

// The creation body: "creationRequestId", "password" (or null), "title" (or null),
// "watchGraceSeconds", "watchSession": true.
nlohmann::json build_watch_session_body(const std::string& creation_request_id,
                                        const std::optional<std::string>& title,
                                        std::uint32_t grace_seconds,
                                        const std::optional<std::string>& password);

// True for exactly 48 hexadecimal digits.
bool is_upload_link_token(std::string_view token);

}  // namespace tovrel::api
