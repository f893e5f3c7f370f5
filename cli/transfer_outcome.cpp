#include "cli/transfer_outcome.hpp"

#include <boost/asio/this_coro.hpp>
#include <iostream>
#include <utility>

#include "cli/ctrl_c_watcher.hpp"
#include "cli/error_wording.hpp"
#include "cli/human_progress.hpp"
#include "cli/json_progress.hpp"
#include "cli/terminal_text.hpp"

namespace tovrel::cli {

namespace {

constexpr int kExitCancelled = 130;
constexpr std::string_view kUnknownError = "unknown error";

// Awaits the run with a sink of the command's mode and returns the last final event it kept.
// The command's handle of the sink is gone when this returns, so a bar the engine never finished
// is cleared before anything else is printed.
template <class Sink>
async::Task<std::optional<progress::ProgressEvent>> run_with_sink(std::shared_ptr<Sink> sink,
                                                                  const TransferRunner& run,
                                                                  StopFlag stop) {
  std::shared_ptr<progress::ProgressSink> job_sink = sink;
  co_await run(std::move(job_sink), std::move(stop));
  std::optional<progress::ProgressEvent> final_event = sink->final_event();
  sink.reset();
  co_return final_event;
}

}  // namespace

std::expected<int, CommandError> transfer_outcome(
    const std::optional<progress::ProgressEvent>& final_event, bool json,
    const DoneOutput& done_output, std::ostream& out, std::ostream& err) {
  if (!final_event) {
    return std::unexpected(CommandError(std::string(kTransferStoppedEarly)));
  }
  const std::string_view phase = final_event->phase;
  if (phase == progress::phase::done) {
    if (!json) {
      out << done_output(*final_event) << std::flush;
    }
    return 0;
  }
  if (phase == progress::phase::cancelled) {
    if (!json) {
      err << "Stopped.\n" << std::flush;
    }
    return kExitCancelled;
  }
  const std::string_view error_text = final_event->error ? *final_event->error : kUnknownError;
  if (json) {
    // The engine's own words, not ours; they may quote the service or a file name, so the
    // terminal gets them with control characters defused (the NDJSON line keeps them intact).
    std::string line = "error: ";
    line += terminal_safe_text(error_text);
    line += '\n';
    err << line << std::flush;
    return 1;
  }
  return std::unexpected(CommandError(std::string(friendly_error_text(error_text))));
}

std::expected<int, CommandError> transfer_outcome(
    const std::optional<progress::ProgressEvent>& final_event, bool json,
    const DoneOutput& done_output) {
  return transfer_outcome(final_event, json, done_output, std::cout, std::cerr);
}

async::Task<std::expected<int, CommandError>> run_long_command(LongCommand command) {
  StopFlag stop;
  const async::Executor executor = co_await boost::asio::this_coro::executor;
  // Kept for the whole command: dropping the handle would end the watcher.
  CtrlCWatcher watcher = spawn_ctrl_c_watcher(executor, stop);

  if (!command.json && !command.human_banner.empty()) {
    std::cerr << command.human_banner << std::flush;
  }

  std::optional<progress::ProgressEvent> final_event;
  if (command.json) {
    std::shared_ptr<JsonProgress> sink = std::make_shared<JsonProgress>();
    final_event = co_await run_with_sink(std::move(sink), command.run, std::move(stop));
  } else {
    std::shared_ptr<HumanProgress> sink = new_progress_bars();
    final_event = co_await run_with_sink(std::move(sink), command.run, std::move(stop));
  }
  co_return transfer_outcome(final_event, command.json, command.done_output);
}

}  // namespace tovrel::cli
