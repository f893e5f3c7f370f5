/*
 * Runs the watch command: an optional sign-in check, then the watch engine inside the shared
 * long-command run, which supplies the stop flag, Ctrl-C watcher and progress sink. The engine is
 * injected as a WatchRunner; the two-argument form wraps watch::run_watch_command. The
 * TransferRunner closure owns the arguments, client and runner, and builds the WatchJob only once
 * the sink and stop flag exist.
 */
#include "cli/watch_command.hpp"

#include <string>
#include <utility>

#include "cli/error_wording.hpp"
#include "cli/transfer_outcome.hpp"
#include "core/api/auth_calls.hpp"

namespace tovrel::cli {

namespace {

// This fixed task id is given to every job that watch_job_of builds.
constexpr std::string_view kTaskId = "watch";

}  // namespace

watch::WatchJob watch_job_of(const WatchArgs& args, std::shared_ptr<progress::ProgressSink> sink,
                             std::shared_ptr<api::ApiClient> api, StopFlag stop) {
  // Designated initializers must follow WatchJob's member order, so reordering that struct breaks
  // compilation here.
  return watch::WatchJob{.taskId = std::string(kTaskId),
                         .folder = args.folder,
                         .title = args.title,
                         .uploadLink = args.upload_link,
                         .password = args.password,
                         .disconnectGrace = args.disconnect_grace,
                         .sink = std::move(sink),
                         .apiClient = std::move(api),
                         .stopFlag = std::move(stop)};
}

async::Task<std::expected<int, CommandError>> run_watch(WatchArgs args,
                                                        std::shared_ptr<api::ApiClient> api) {
  WatchRunner runner = [](watch::WatchJob job) -> async::Task<void> {
    return watch::run_watch_command(std::move(job));
  };
  co_return co_await run_watch(std::move(args), std::move(api), std::move(runner));
}

async::Task<std::expected<int, CommandError>> run_watch(WatchArgs args,
                                                        std::shared_ptr<api::ApiClient> api,
                                                        WatchRunner runner) {
  // Only the token's success is checked. Its value is dropped at once.
  if (!args.upload_link) {
    // A signed-out user hears so before anything starts; the token itself is not kept. Through
    // an upload link the watch sends into another account and needs no sign-in.
    auto token = co_await api::get_access_token(api);
    if (!token) {
      co_return std::unexpected(user_error_message(std::move(token.error())));
    }
  }
  // json is read before args is moved into the closure below, because args can no longer be read
  // after the move.
  const bool json = args.json;
  TransferRunner run = [args = std::move(args), api = std::move(api), runner = std::move(runner)](
                           std::shared_ptr<progress::ProgressSink> sink,
                           StopFlag stop) -> async::Task<void> {
    // The job is built at each call from the captured arguments, which are copied, so the closure
    // stays callable.
    return runner(watch_job_of(args, std::move(sink), api, std::move(stop)));
  };
  // Every done event prints the same closing line, and the event's numbers are ignored.
  DoneOutput done_output = [](const progress::ProgressEvent&) {
    return std::string(kStoppedWatching);
  };
  LongCommand command{.json = json,
                      .human_banner = std::string(kWatchBanner),
                      .run = std::move(run),
                      .done_output = std::move(done_output)};
  co_return co_await run_long_command(std::move(command));
}

}  // namespace tovrel::cli
