#pragma once
// What one watch session's actors share: the service's session record behind an asynchronous
// mutex, and the flags by which the session stops its heartbeat and the heartbeat reports a loss.

#include <memory>
#include <string>

#include "core/api/watch_sessions.hpp"
#include "core/async/mutex.hpp"
#include "core/async/task.hpp"
#include "core/base/stop_flag.hpp"

namespace tovrel::watch {

// The session record that the session, its heartbeat and every upload batch read. The lock is
// held only to copy the record or to replace its sender token, never across a request or a
// wait, so a renewed token reaches the next request that makes a copy. Shared by reference count
// (make_shared_watch_session); each actor holds its own reference.
class SharedWatchSession {
 public:
  explicit SharedWatchSession(api::WatchSession session);
  SharedWatchSession(const SharedWatchSession&) = delete;
  SharedWatchSession& operator=(const SharedWatchSession&) = delete;

  // The record as it is now. Every request of the session works on such a copy.
  async::Task<api::WatchSession> copy();
  // The heartbeat's token renewal: any text, the empty one included.
  async::Task<void> replace_sender_token(std::string token);

 private:
  async::AsyncMutex mutex_;
  api::WatchSession session_;
};

std::shared_ptr<SharedWatchSession> make_shared_watch_session(api::WatchSession session);

// The two flags of a session, both initially clear and never reset (a StopFlag has no reset):
// `heartbeat_stop` is set by the session once its upload loop has returned and read by the
// heartbeat's pause; `session_lost` is set by the heartbeat only, always before it sets the
// command's stop flag, so whoever sees the stop also sees the loss. Copies share the flags.
struct WatchSessionFlags {
  StopFlag heartbeat_stop;
  StopFlag session_lost;
};

}  // namespace tovrel::watch
