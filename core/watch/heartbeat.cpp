#include "core/watch/heartbeat.hpp"

namespace tovrel::watch {

async::Task<void> run_watch_heartbeat(std::string kept_server_url, StopFlag heartbeat_stop,
                                      StopFlag stop, std::shared_ptr<api::ApiClient> api,
                                      StopFlag session_lost,
                                      std::shared_ptr<SharedWatchSession> session,
                                      async::Clock::duration grace, WatchTiming timing) {
  (void)kept_server_url;
  (void)heartbeat_stop;
  (void)stop;
  (void)api;
  (void)session_lost;
  (void)session;
  (void)grace;
  (void)timing;
  co_return;
}

}  // namespace tovrel::watch
