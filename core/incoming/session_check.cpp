/*
 * Confirms, without sending a request, that the client still has the same server URL and user id
 * and still holds a refresh token. Any mismatch gives Unauthenticated.
 */
#include "core/incoming/session_check.hpp"

#include <optional>
#include <utility>

#include "core/api/session_loader.hpp"

namespace tovrel::incoming {

async::Task<VoidResult> check_incoming_session(std::shared_ptr<api::ApiClient> api,
                                               std::string origin, std::string user_id) {
  if (co_await api::get_server_url(api) != origin) {
    co_return fail(CoreError::unauthenticated());
  }
  const std::optional<config::StoredUser> user = co_await api::get_current_user(api);
  if (!user || !user->id || *user->id != user_id) {
    co_return fail(CoreError::unauthenticated());
  }
  bool has_refresh_token = false;
  {
    // The session lock is held only inside this block, so it is released before the result is
    // returned.
    auto session = co_await api->session.lock();
    has_refresh_token = session->refreshToken.has_value();
  }
  if (!has_refresh_token) {
    co_return fail(CoreError::unauthenticated());
  }
  co_return VoidResult{};
}

}  // namespace tovrel::incoming
