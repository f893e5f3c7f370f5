#pragma once
// The receive loop behind `incoming --output` and `get --when-ready`: the start-up checks, the
// destination lock and the checkpoint, then passes until Ctrl-C, a failure that is not an outage,
// or (with a requested transfer) the moment that package is closed and fully received.

#include "core/async/task.hpp"
#include "core/base/error.hpp"
#include "core/incoming/incoming_job.hpp"

namespace tovrel::incoming {

// The text of the "waiting" event after an outage.
inline constexpr std::string_view kConnectionInterrupted = "Connection interrupted. Retrying…";

// Success only with a requested transfer, once its receipt is closed.
async::Task<VoidResult> run_incoming_receive_loop(const IncomingJob& job, IncomingTiming timing);

// An outage worth waiting out: Network, or Api with 429 or any status from 500 up. Narrower than
// is_transient_error: 408, 425 and every Io end the run.
bool is_incoming_outage(const CoreError& error);

}  // namespace tovrel::incoming
