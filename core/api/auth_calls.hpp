#pragma once
// Access tokens (reuse while young, one refresh at a time), the sign-in by browser link, the
// account lookup and logout.

#include <chrono>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/api/api_client.hpp"
#include "core/async/task.hpp"
#include "core/base/error.hpp"
#include "core/config/stored_signin.hpp"
#include "core/config/stored_signin_json.hpp"
#include "core/json/record.hpp"

namespace tovrel::api {

// An access token is reused while it is younger than this.
inline constexpr std::chrono::seconds kAccessTokenReuse{1080};
// Sent with the sign-in and every refresh.
inline constexpr std::string_view kDeviceName = "tovrel on Linux";

// Reply of the token refresh and of the link login.
struct AuthTokensResp {
  std::string accessToken;
  std::string refreshToken;
  std::optional<std::string> expiresAt;  // read, never used
  std::optional<config::StoredUser> user;

  bool operator==(const AuthTokensResp&) const = default;
};

constexpr auto json_record(std::type_identity<AuthTokensResp>) {
  using R = AuthTokensResp;
  return json::record<R>("AuthTokensResp")
      .redacting()
      .field("accessToken", &R::accessToken)
      .field("refreshToken", &R::refreshToken)
      .field("expiresAt", &R::expiresAt)
      .field("user", &R::user);
}

// Reply of creating a sign-in link.
struct LinkNewResp {
  std::string code;
  std::string pendingToken;
  std::optional<std::string> approveUrl;
  std::optional<std::string> expiresAt;  // not used

  bool operator==(const LinkNewResp&) const = default;
};

constexpr auto json_record(std::type_identity<LinkNewResp>) {
  using R = LinkNewResp;
  return json::record<R>("LinkNewResp")
      .redacting()
      .field("code", &R::code)
      .field("pendingToken", &R::pendingToken)
      .field("approveUrl", &R::approveUrl, {.aliases = {"verificationUrl", "url"}})
      .field("expiresAt", &R::expiresAt);
}

// Reply of resolving a sign-in link; every other key is ignored.
struct LinkResolveResp {
  std::optional<std::string> status;

  bool operator==(const LinkResolveResp&) const = default;
};

constexpr auto json_record(std::type_identity<LinkResolveResp>) {
  return json::record<LinkResolveResp>("LinkResolveResp").field("status", &LinkResolveResp::status);
}

// The account access token: the held one while younger than 1080 s, else one refresh shared by
// every waiting caller. Unauthenticated without a refresh token, and after a refresh answered 401
// (which also signs out and erases the stored sign-in); other refresh errors are returned and the
// tokens kept.
async::Task<Result<std::string>> get_access_token(std::shared_ptr<ApiClient> api);

// The pipeline instance that decodes AuthTokensResp (its failures never quote the body).
async::Task<Result<AuthTokensResp>> request_auth_tokens(std::shared_ptr<ApiClient> api,
                                                        std::string path, nlohmann::json body);

// Takes new tokens into the session and saves the sign-in. Never fails.
async::Task<void> store_auth_tokens(std::shared_ptr<ApiClient> api, AuthTokensResp tokens);
// Signs out: clears the held tokens and user, then erases the stored sign-in. Never fails.
async::Task<void> clear_auth(std::shared_ptr<ApiClient> api);

async::Task<Result<LinkNewResp>> create_sign_in_link(std::shared_ptr<ApiClient> api);
async::Task<Result<LinkResolveResp>> resolve_sign_in_link(std::shared_ptr<ApiClient> api,
                                                          std::string pendingToken);
// On success the new tokens are stored; errors are returned unchanged (409 and 425 included).
async::Task<VoidResult> log_in_with_link(std::shared_ptr<ApiClient> api, std::string pendingToken);

// Looks the account up and keeps (and saves) the user it describes.
async::Task<Result<config::StoredUser>> get_account(std::shared_ptr<ApiClient> api);
// Storage use from the account object of the account lookup.
std::optional<config::StoredStorage> read_account_storage(const nlohmann::json& account);

// How long signing out waits for the service to hear about it.
inline constexpr std::chrono::milliseconds kLogoutLimit{std::chrono::seconds(5)};

// Tells the service (when a refresh token is held; any outcome ignored, and given up after
// `limit`), then signs out.
async::Task<void> log_out(std::shared_ptr<ApiClient> api,
                          std::chrono::milliseconds limit = kLogoutLimit);

}  // namespace tovrel::api
