/*
 * Runs the receive loop to its end, then reports its outcome once through progress::report_final,
 * passing the error only on failure.
 */
#include "core/incoming/incoming_command.hpp"

#include <utility>

#include "core/incoming/receive_loop.hpp"
#include "core/progress/transfer_context.hpp"

namespace tovrel::incoming {

async::Task<void> run_incoming_command(IncomingJob job, IncomingTiming timing) {
  const auto result = co_await run_incoming_receive_loop(job, timing);
  progress::report_final(*job.sink, job.taskId, "download", result ? nullptr : &result.error(),
                         {.dest_dir = job.destination});
}

}  // namespace tovrel::incoming
