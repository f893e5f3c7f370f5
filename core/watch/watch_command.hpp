#pragma once
// The door of the watch-folder uploader for the watch command: one job, run until Ctrl-C or a
// failure, and exactly one final event of kind "upload" without counters.

#include "core/async/task.hpp"
#include "core/watch/watch_job.hpp"

namespace tovrel::watch {

// Runs the watch session to its end and reports exactly one final event through the job's sink:
// "done" when it ends without error (a stop by Ctrl-C included) or "error" with the error's
// display text; never "cancelled". Never fails.
async::Task<void> run_watch_command(WatchJob job, WatchTiming timing = {});

}  // namespace tovrel::watch
