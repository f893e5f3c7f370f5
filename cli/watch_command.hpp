#pragma once
// watch: keeps a folder under watch and uploads each file once it has stopped changing, into one
// live transfer, until Ctrl-C.

#include <expected>
#include <functional>
#include <memory>
#include <string_view>

#include "cli/cli_error.hpp"
#include "cli/parsed_args.hpp"
#include "core/api/api_client.hpp"
#include "core/async/task.hpp"
#include "core/base/stop_flag.hpp"
#include "core/progress/progress_sink.hpp"
#include "core/watch/watch_command.hpp"

namespace tovrel::cli {

// Written to standard error in human mode before the watch starts.
inline constexpr std::string_view kWatchBanner =
    "Watching for new files. Ctrl-C stops watching; uploaded files are kept.\n";
// The closing line of a watch that ended without error, Ctrl-C included.
inline constexpr std::string_view kStoppedWatching = "Stopped watching.\n";

// The engine that runs a watch job; tests put a stand-in in its place.
using WatchRunner = std::function<async::Task<void>(watch::WatchJob job)>;

// The job of the watch engine: every argument handed on unchanged; the engine checks them.
watch::WatchJob watch_job_of(const WatchArgs& args, std::shared_ptr<progress::ProgressSink> sink,
                             std::shared_ptr<api::ApiClient> api, StopFlag stop);

// Checks the sign-in (not with an upload link, which needs none), then runs the watch behind the
// long-command shape with the banner, ending with "Stopped watching." and exit code 0 for a watch
// that ended without error.
async::Task<std::expected<int, CommandError>> run_watch(WatchArgs args,
                                                        std::shared_ptr<api::ApiClient> api);
async::Task<std::expected<int, CommandError>> run_watch(WatchArgs args,
                                                        std::shared_ptr<api::ApiClient> api,
                                                        WatchRunner runner);

}  // namespace tovrel::cli
