/*
 * Guards the shared session record with an asynchronous mutex: copy returns the whole record and
 * replace_sender_token swaps one field, each holding the lock for just that step.
 */
#include "core/watch/watch_session_state.hpp"

#include <utility>

namespace tovrel::watch {

SharedWatchSession::SharedWatchSession(api::WatchSession session) : session_(std::move(session)) {}

async::Task<api::WatchSession> SharedWatchSession::copy() {
  const async::AsyncMutex::Guard guard = co_await mutex_.lock();
  co_return session_;
}

async::Task<void> SharedWatchSession::replace_sender_token(std::string token) {
  const async::AsyncMutex::Guard guard = co_await mutex_.lock();
  session_.senderToken = std::move(token);
}

std::shared_ptr<SharedWatchSession> make_shared_watch_session(api::WatchSession session) {
  return std::make_shared<SharedWatchSession>(std::move(session));
}

}  // namespace tovrel::watch
