#pragma once
// The task that keeps a watch session alive on the service while the upload loop works.

#include <memory>
#include <string>

#include "core/api/api_client.hpp"
#include "core/async/task.hpp"
#include "core/async/time.hpp"
#include "core/base/stop_flag.hpp"
#include "core/watch/watch_job.hpp"
#include "core/watch/watch_session_state.hpp"

namespace tovrel::watch {

// Sends the session action "heartbeat" at once and then `timing.heartbeat_period` after the end
// of each attempt (a pause on `heartbeat_stop`, not on the command's stop flag). Each reply object
// whose "senderToken" is a JSON string replaces the session's sender token; any other reply
// leaves it. `Network`, 429 and any status of 500 or more are tolerated. The session is lost, and
// the task ends after setting `session_lost` and then `stop`, when:
//   - the current server URL differs from `kept_server_url` (checked before each attempt; no
//     heartbeat is sent then),
//   - an attempt fails in any other way (another status, Unauthenticated, Io, Other, ...),
//   - after any attempt, `grace` or more has passed since the last success (or the start).
// Each request is cut after min(time left of the grace, `timing.heartbeat_cut`), but not before
// min(`timing.heartbeat_period`, `timing.heartbeat_cut`), and then counts as `Network`: the
// attempt that starts when the grace has (nearly) run out is still sent, has that long to answer
// and may save the session, and a hung one holds the loss off no longer. The task also ends,
// without a loss, when `heartbeat_stop` or `stop` is seen set before an attempt or
// `heartbeat_stop` during the pause. Never fails; its owner may drop it at any suspension point.
async::Task<void> run_watch_heartbeat(std::string kept_server_url, StopFlag heartbeat_stop,
                                      StopFlag stop, std::shared_ptr<api::ApiClient> api,
                                      StopFlag session_lost,
                                      std::shared_ptr<SharedWatchSession> session,
                                      async::Clock::duration grace, WatchTiming timing = {});

}  // namespace tovrel::watch
