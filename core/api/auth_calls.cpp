/*
 * Keeps the client's sign-in current and exposes the auth and account calls built on it.
 * get_access_token reuses a held token while it is young; otherwise it lets one caller at a time
 * through refreshLock, refreshes with request_auth_tokens and takes the reply in with
 * store_auth_tokens. The link login uses that same request-and-store path. get_account merges the
 * account reply into the held user, and log_out tells the service within a time limit before
 * clear_auth. Every read or change of tokens and user happens under api->session, and saving or
 * erasing the stored sign-in runs as a blocking job while that lock is held.
 */
#include "core/api/auth_calls.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "core/api/authorized_request.hpp"
#include "core/api/request_pipeline.hpp"
#include "core/api/session_loader.hpp"
#include "core/async/runtime.hpp"
#include "core/async/time.hpp"
#include "core/base/unicode.hpp"
#include "core/json/flexible_u64.hpp"
#include "core/json/string_member.hpp"

namespace tovrel::api {

namespace {

constexpr std::string_view kRefreshPath = "/api/desktop/v1/auth/refresh";
constexpr std::string_view kLinkNewPath = "/api/desktop/v1/auth/link/new";
constexpr std::string_view kLinkResolvePath = "/api/desktop/v1/auth/link/resolve";
constexpr std::string_view kLinkLoginPath = "/api/desktop/v1/auth/link/login";
constexpr std::string_view kLogoutPath = "/api/desktop/v1/auth/logout";
constexpr std::string_view kAccountPath = "/api/me";

// A token is young while less than 1080 s old; an age that cannot be measured counts as young.
bool holds_young_token(const SessionState& s, std::chrono::steady_clock::time_point now) {
  // With no token, or no time it was obtained, there is nothing to reuse, so the caller goes on to
  // refresh.
  if (!s.accessToken || !s.accessTokenObtainedAt) {
    return false;
  }
  if (now < *s.accessTokenObtainedAt) {
    return true;
  }
  // Worked example: a token obtained at t is reused at t+1079 s and refreshed at t+1080 s.
  return now - *s.accessTokenObtainedAt < kAccessTokenReuse;
}

// Decimal digits with one optional leading "+", nothing around them, within 64 bits.
bool is_u64_text(const nlohmann::json& v) {
  if (!v.is_string()) {
    return false;
  }
  const auto& s = v.get_ref<const std::string&>();
  // The trim comparison rejects surrounding white space, so " 12" or "12\n" fails even when the
  // digits parse.
  return !s.empty() && trim_white_space(s).size() == s.size() &&
         json::parse_u64_text(s).has_value();
}

// Writes the sign-in to "auth.json" and the credential store off the worker threads.
async::Task<void> persist_signin(std::shared_ptr<const config::AuthStore> store, std::string server,
                                 std::string refresh_token,
                                 std::optional<config::StoredUser> user) {
  // A named job: GCC 12 destroys a prvalue argument of a coroutine twice.
  auto job = [store = std::move(store), server = std::move(server),
              refresh_token = std::move(refresh_token), user = std::move(user)] {
    // Runs inside run_blocking, so the file and credential-store writes do not block the coroutine
    // threads.
    config::persist_auth_state(*store, server, refresh_token, user);
  };
  (void)co_await async::run_blocking(std::move(job));
}

}  // namespace

async::Task<Result<std::string>> get_access_token(std::shared_ptr<ApiClient> api) {
  {
    // This first check runs without refreshLock, so callers with a young token never wait behind a
    // refresh in progress.
    auto session = co_await api->session.lock();
    if (holds_young_token(*session, std::chrono::steady_clock::now())) {
      co_return *session->accessToken;
    }
    // Without a refresh token nothing can be renewed, so the caller gets unauthenticated rather
    // than a request.
    if (!session->refreshToken) {
      co_return fail(CoreError::unauthenticated());
    }
  }

  // One refresh at a time; whoever waited here finds the new token in the re-check.
  async::AsyncMutex::Guard refreshing = co_await api->refreshLock.lock();
  std::string refresh_token;
  {
    // The block scopes release the session lock before waiting on refreshLock and before the
    // request, because store_auth_tokens and clear_auth lock the session again further down.
    auto session = co_await api->session.lock();
    if (holds_young_token(*session, std::chrono::steady_clock::now())) {
      co_return *session->accessToken;
    }
    if (!session->refreshToken) {
      co_return fail(CoreError::unauthenticated());
    }
    // Copied out so that it can be sent after the session lock is released.
    refresh_token = *session->refreshToken;
  }

  nlohmann::json body = {{"deviceName", kDeviceName}, {"refreshToken", std::move(refresh_token)}};
  auto reply = co_await request_auth_tokens(api, std::string(kRefreshPath), std::move(body));
  if (!reply) {
    // Only a 401 from the service drops the sign-in; network errors and other statuses leave both
    // tokens in place for a later attempt.
    if (reply.error().is(CoreError::Kind::Api) && reply.error().status == 401) {
      co_await clear_auth(api);
      co_return fail(CoreError::unauthenticated());
    }
    co_return fail(std::move(reply.error()));
  }
  // This sets accessTokenObtainedAt to now, so callers waiting on refreshLock pass the young check
  // in their own re-check and send no second refresh.
  co_await store_auth_tokens(api, std::move(*reply));

  auto session = co_await api->session.lock();
  // A clear_auth, for example from log_out, can run between the store and this lock; the token is
  // then gone and the caller gets unauthenticated.
  if (!session->accessToken) {
    co_return fail(CoreError::unauthenticated());
  }
  co_return *session->accessToken;
}

async::Task<Result<AuthTokensResp>> request_auth_tokens(std::shared_ptr<ApiClient> api,
                                                        std::string path, nlohmann::json body) {
  co_return co_await send_api_request<AuthTokensResp>(std::move(api), Method::Post, std::move(path),
                                                      std::move(body), std::nullopt);
}

async::Task<void> store_auth_tokens(std::shared_ptr<ApiClient> api, AuthTokensResp tokens) {
  auto session = co_await api->session.lock();
  // The access token moves in, while the refresh token at 115 is copied because the same value is
  // moved into persist_signin below.
  session->accessToken = std::move(tokens.accessToken);
  session->accessTokenObtainedAt = std::chrono::steady_clock::now();
  session->refreshToken = tokens.refreshToken;
  // A reply without a user keeps the user already held.
  if (tokens.user) {
    session->user = std::move(tokens.user);
  }
  // Under the session lock, so that the held and the stored sign-in change together.
  co_await persist_signin(api->authStore, session->serverUrl, std::move(tokens.refreshToken),
                          session->user);
}

async::Task<void> clear_auth(std::shared_ptr<ApiClient> api) {
  auto session = co_await api->session.lock();
  session->clear_sign_in();
  // The job captures its own copy of the shared_ptr, so the store stays alive for the blocking
  // job.
  std::shared_ptr<const config::AuthStore> store = api->authStore;
  auto job = [store] { config::clear_stored_auth(*store); };
  (void)co_await async::run_blocking(std::move(job));
}

async::Task<Result<LinkNewResp>> create_sign_in_link(std::shared_ptr<ApiClient> api) {
  nlohmann::json body = {{"deviceName", kDeviceName}};
  // Sent with no bearer token; this step and the resolve step below need no sign-in.
  co_return co_await send_api_request<LinkNewResp>(
      std::move(api), Method::Post, std::string(kLinkNewPath), std::move(body), std::nullopt);
}

async::Task<Result<LinkResolveResp>> resolve_sign_in_link(std::shared_ptr<ApiClient> api,
                                                          std::string pendingToken) {
  nlohmann::json body = {{"pendingToken", std::move(pendingToken)}};
  co_return co_await send_api_request<LinkResolveResp>(
      std::move(api), Method::Post, std::string(kLinkResolvePath), std::move(body), std::nullopt);
}

async::Task<VoidResult> log_in_with_link(std::shared_ptr<ApiClient> api, std::string pendingToken) {
  nlohmann::json body = {{"deviceName", kDeviceName}, {"pendingToken", std::move(pendingToken)}};
  // Goes through the same decode and store path as a refresh, so a successful link login saves the
  // sign-in exactly as a refresh does.
  auto tokens = co_await request_auth_tokens(api, std::string(kLinkLoginPath), std::move(body));
  if (!tokens) {
    co_return fail(std::move(tokens.error()));
  }
  co_await store_auth_tokens(api, std::move(*tokens));
  co_return VoidResult{};
}

std::optional<config::StoredStorage> read_account_storage(const nlohmann::json& account) {
  if (!account.is_object()) {
    return std::nullopt;
  }
  const auto used = account.find("storageBytesUsed");
  // Both values must be JSON strings; a JSON number such as 123 is refused like malformed text.
  if (used == account.end() || !is_u64_text(*used)) {
    return std::nullopt;
  }
  const auto capacity = account.find("capacityBytes");
  // capacityBytes must be present: a null value means no capacity, but a missing key discards the
  // whole storage.
  if (capacity == account.end()) {
    return std::nullopt;
  }
  config::StoredStorage storage{.usedBytes = used->get<std::string>(), .capacityBytes = {}};
  if (capacity->is_null()) {
    // Worked example: {"storageBytesUsed":"512","capacityBytes":null} gives used "512" with no
    // capacity, while "capacityBytes":"x" gives none at all.
    return storage;
  }
  if (!is_u64_text(*capacity)) {
    return std::nullopt;
  }
  storage.capacityBytes = capacity->get<std::string>();
  return storage;
}

async::Task<Result<config::StoredUser>> get_account(std::shared_ptr<ApiClient> api) {
  auto root = co_await send_authorized<nlohmann::json>(api, Method::Get, std::string(kAccountPath),
                                                       std::nullopt);
  if (!root) {
    co_return fail(std::move(root.error()));
  }
  // The account may come wrapped under "user" or as the root object itself; plan alone is also
  // looked for on the root.
  const nlohmann::json& account =
      root->is_object() && root->contains("user") ? (*root)["user"] : *root;
  std::optional<std::string> plan = json::string_member(account, "plan");
  if (!plan) {
    plan = json::string_member(*root, "plan");
  }
  std::optional<std::string> email = json::string_member(account, "email");
  std::optional<std::string> id = json::string_member(account, "id");
  // An account with only an id is refused; it needs a plan or an email.
  if (!plan && !email) {
    co_return fail(CoreError::other("account response did not include an identity or plan"));
  }
  config::StoredUser fresh{.id = std::move(id),
                           .email = std::move(email),
                           .plan = std::move(plan),
                           .subscriptionPlan = json::string_member(account, "subscriptionPlan"),
                           .storage = read_account_storage(account)};
  {
    auto session = co_await api->session.lock();
    // Only id, email and plan fall back to the held user; subscriptionPlan and storage always take
    // the reply's value, even when it is absent.
    if (session->user) {
      if (!fresh.id) {
        fresh.id = session->user->id;
      }
      if (!fresh.email) {
        fresh.email = session->user->email;
      }
      if (!fresh.plan) {
        fresh.plan = session->user->plan;
      }
    }
    session->user = std::move(fresh);
    // The user is saved only while a refresh token is held, since persist_signin stores both
    // together.
    if (session->refreshToken) {
      co_await persist_signin(api->authStore, session->serverUrl, *session->refreshToken,
                              session->user);
    }
  }
  // The result is read back through get_current_user rather than taken from `fresh`.
  auto user = co_await get_current_user(api);
  if (!user) {
    co_return fail(CoreError::other("account response could not be stored"));
  }
  co_return std::move(*user);
}

async::Task<void> log_out(std::shared_ptr<ApiClient> api, std::chrono::milliseconds limit) {
  std::optional<std::string> refresh_token;
  {
    auto session = co_await api->session.lock();
    // Copied under the lock so that the request below runs with the session lock released.
    refresh_token = session->refreshToken;
  }
  if (refresh_token) {
    nlohmann::json body = {{"refreshToken", std::move(*refresh_token)}};
    // Signing out on this device never depends on the service: neither on its answer nor on
    // its answering at all.
    async::Task<Result<nlohmann::json>> told = send_api_request<nlohmann::json>(
        api, Method::Post, std::string(kLogoutPath), std::move(body), std::nullopt);
    (void)co_await async::first_of(std::move(told), limit);
  }
  // Runs whether or not the service was told, answered, failed or timed out.
  co_await clear_auth(api);
}

}  // namespace tovrel::api
