/*
 * Adapts the incoming receiver to the shared long-command runner. The first overload fills in the
 * real receiver; the second wraps the arguments in a TransferRunner closure. Once run_long_command
 * supplies the progress sink and stop flag, that closure builds an IncomingJob and hands it to the
 * runner. The command also carries the banner and a done-output callback that always yields the
 * same received line.
 */
#include "cli/incoming_command.hpp"

#include <utility>

#include "cli/transfer_outcome.hpp"

namespace tovrel::cli {

namespace {

constexpr std::string_view kTaskId = "incoming";

}  // namespace

async::Task<std::expected<int, CommandError>> run_incoming_cli(std::string destination,
                                                               std::optional<std::string> transfer,
                                                               std::shared_ptr<api::ApiClient> api,
                                                               bool json) {
  // Only adapts the type: the receiver's task is returned as it is.
  IncomingRunner receiver = [](incoming::IncomingJob job) -> async::Task<void> {
    return incoming::run_incoming_command(std::move(job));
  };
  return run_incoming_cli(std::move(destination), std::move(transfer), std::move(api), json,
                          std::move(receiver));
}

async::Task<std::expected<int, CommandError>> run_incoming_cli(std::string destination,
                                                               std::optional<std::string> transfer,
                                                               std::shared_ptr<api::ApiClient> api,
                                                               bool json, IncomingRunner runner) {
  // The captured destination, transfer and api are copied into each job, not moved, so the closure
  // keeps them if it is called again.
  TransferRunner run = [destination = std::move(destination), transfer = std::move(transfer),
                        api = std::move(api),
                        runner = std::move(runner)](std::shared_ptr<progress::ProgressSink> sink,
                                                    StopFlag stop) -> async::Task<void> {
    incoming::IncomingJob job{.taskId = std::string(kTaskId),
                              .destination = destination,
                              .transfer = transfer,
                              .sink = std::move(sink),
                              .apiClient = api,
                              .stopFlag = std::move(stop)};
    return runner(std::move(job));
  };
  // The destination of the "done" event is not shown: the line is the same for every run.
  DoneOutput done_output = [](const progress::ProgressEvent&) {
    return std::string(kTransferReceived);
  };
  LongCommand command{.json = json,
                      .human_banner = std::string(kIncomingBanner),
                      .run = std::move(run),
                      .done_output = std::move(done_output)};
  co_return co_await run_long_command(std::move(command));
}

}  // namespace tovrel::cli
