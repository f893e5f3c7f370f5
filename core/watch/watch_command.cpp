/*
 * Runs the watch session and turns its outcome, or any std::exception that escapes it (as an Other
 * error), into the one final "upload" status event: done on success, error with the error's
 * display text otherwise.
 */
#include "core/watch/watch_command.hpp"

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "core/progress/transfer_context.hpp"
#include "core/watch/watch_runner.hpp"

namespace tovrel::watch {

async::Task<void> run_watch_command(WatchJob job, WatchTiming timing) {
  // The job is moved into the session below, so the sink and task id needed for the final event
  // are copied first.
  const std::shared_ptr<progress::ProgressSink> sink = job.sink;
  const std::string task_id = job.taskId;
  VoidResult result;
  try {
    result = co_await run_watch_session(std::move(job), timing);
  } catch (const std::exception& e) {
    std::string text = "watch task panicked: ";
    text += e.what();
    result = fail(CoreError::other(std::move(text)));
  }
  // A stopped watch is a finished one: its files stay in the transfer.
  if (result) {
    progress::emit_status_event(*sink, task_id, "upload", progress::phase::done);
  } else {
    progress::emit_status_event(*sink, task_id, "upload", progress::phase::error, std::nullopt,
                                format_core_error(result.error()));
  }
}

}  // namespace tovrel::watch
