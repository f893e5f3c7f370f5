#pragma once
// Downloading one transfer into a folder: the driver that runs one file download per manifest
// entry (at most 64 in flight, every one to its end), and the get command's runner around it,
// which fetches the manifest and turns the driver's result into the run's one final event.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/api/api_client.hpp"
#include "core/api/manifest.hpp"
#include "core/async/task.hpp"
#include "core/base/error.hpp"
#include "core/download/download_run.hpp"
#include "core/progress/progress_sink.hpp"
#include "core/progress/transfer_context.hpp"

namespace tovrel::download {

// At most this many file downloads of one transfer exist at once.
inline constexpr std::size_t kMaxFileDownloadsInFlight = 64;

// A new transfer context of kind "download" for `manifest`: its files' total size (held at
// 2^64 - 1 rather than wrapping round) and count (held at 2^32 - 1), with the client's limits.
std::shared_ptr<progress::TransferContext> new_download_context(
    const api::Manifest& manifest, std::shared_ptr<progress::ProgressSink> sink,
    const std::string& taskId, const std::shared_ptr<api::ApiClient>& api);

// Downloads every entry of `manifest` into job.destination, reporting to `context` (job.sink is
// not used). Errors: Other "transfer has no files"; Io when the destination cannot be created;
// else the failure of the file download that finished first (all others still run to their
// end). On success the ledger is removed unless job.keepLedger.
async::Task<VoidResult> download_transfer(api::Manifest manifest, DownloadJob job,
                                          std::shared_ptr<progress::TransferContext> context);

// Runs start(0), start(1), ... start(count - 1) as coroutines on one strand of the caller's
// executor, at most `limit` at once, starting them in index order as earlier ones end. Every one
// runs to its end whatever the others do; the result is the first failure in the order they
// ended, else success. An Asio cancel of the run starts no more of them, yet the run still ends
// only after every one started has ended (operation_aborted when some never started).
async::Task<VoidResult> run_each_to_end(
    std::size_t count, std::size_t limit,
    std::function<async::Task<VoidResult>(std::size_t index)> start);

// Fetches the manifest and runs the driver. Returns nothing: every outcome reaches the caller as
// the one final event ("done", "cancelled" or "error") that it emits through job.sink. `paging`
// reaches the manifest's requests; the program always uses the defaults.
async::Task<void> run_download_command(DownloadJob job, api::ManifestPaging paging = {});

}  // namespace tovrel::download
