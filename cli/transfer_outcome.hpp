#pragma once
// What the long commands (push, get, watch, incoming with --output) share: the run of an engine
// behind a stop flag, a Ctrl-C watcher and a progress sink, and the rule that turns the run's
// final event into the closing output and the exit code.

#include <expected>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cli/cli_error.hpp"
#include "core/async/task.hpp"
#include "core/base/stop_flag.hpp"
#include "core/progress/progress_event.hpp"
#include "core/progress/progress_sink.hpp"

namespace tovrel::cli {

// The command's closing output for a "done" event, written to standard output in human mode.
using DoneOutput = std::function<std::string(const progress::ProgressEvent& done)>;

// The error of a run that reported no final event.
inline constexpr std::string_view kTransferStoppedEarly =
    "The transfer stopped before it finished. Try again.";

// The closing rule of a long command, by the final event's phase:
// - none: the error kTransferStoppedEarly, in both modes;
// - "done": done_output(event) on out in human mode only; exit code 0;
// - "cancelled": "Stopped.\n" on err in human mode only; exit code 130;
// - any other: in human mode the error whose one message is friendly_error_text of the event's
//   error text ("unknown error" when it has none); with json "error: {}\n" with that text on err
//   (control characters made harmless, nothing else changed) and exit code 1, so that nothing
//   else prints it.
std::expected<int, CommandError> transfer_outcome(
    const std::optional<progress::ProgressEvent>& final_event, bool json,
    const DoneOutput& done_output, std::ostream& out, std::ostream& err);
// The same on standard output and standard error.
std::expected<int, CommandError> transfer_outcome(
    const std::optional<progress::ProgressEvent>& final_event, bool json,
    const DoneOutput& done_output);

// Builds the command's job around the sink and the stop flag and runs its engine. The engines
// never fail: every end of a run is reported through the sink as one final event.
using TransferRunner =
    std::function<async::Task<void>(std::shared_ptr<progress::ProgressSink> sink, StopFlag stop)>;

struct LongCommand {
  bool json = false;
  // Written to standard error in human mode before the bar appears, so that the bar starts below
  // it; nothing when empty.
  std::string human_banner;
  TransferRunner run;
  DoneOutput done_output;
};

// Creates the stop flag, starts the Ctrl-C watcher on it, writes the banner, creates the sink
// (NDJSON on standard output with json, else the progress bar on standard error), awaits the run,
// reads back the final event, lets go of the sink and ends with transfer_outcome.
async::Task<std::expected<int, CommandError>> run_long_command(LongCommand command);

}  // namespace tovrel::cli
