#include "core/incoming/incoming_command.hpp"

#include <utility>

#include "core/incoming/receive_loop.hpp"
#include "core/progress/transfer_context.hpp"

namespace tovrel::incoming {

async::Task<void> run_incoming_command(IncomingJob job, IncomingTiming timing) {
  const auto result = co_await run_incoming_receive_loop(job, timing);
  if (result) {
    progress::emit_status_event(*job.sink, job.taskId, "download", "done", job.destination);
  } else if (result.error().is(CoreError::Kind::Cancelled)) {
    progress::emit_status_event(*job.sink, job.taskId, "download", "cancelled");
  } else {
    progress::emit_status_event(*job.sink, job.taskId, "download", "error", std::nullopt,
                                format_core_error(result.error()));
  }
}

}  // namespace tovrel::incoming
