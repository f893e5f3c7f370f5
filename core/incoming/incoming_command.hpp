#pragma once
// The door of the incoming receiver for the `incoming --output` and `get --when-ready` commands:
// one job, run until it ends, and exactly one final event of kind "download".

#include "core/async/task.hpp"
#include "core/incoming/incoming_job.hpp"

namespace tovrel::incoming {

// Runs the receive loop to its end, then reports exactly one final event through the job's sink:
// "done" with destDir set to the destination as typed, "cancelled", or "error" with the error's
// display text. Never fails.
async::Task<void> run_incoming_command(IncomingJob job, IncomingTiming timing = {});

}  // namespace tovrel::incoming
