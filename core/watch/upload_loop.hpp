#pragma once
// The working loop of a watch: scan the folder, upload the files that stopped changing in
// batches through the upload session without finalizing, pause, and again, until the stop flag.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/api/api_client.hpp"
#include "core/async/task.hpp"
#include "core/base/error.hpp"
#include "core/base/stop_flag.hpp"
#include "core/progress/progress_sink.hpp"
#include "core/upload/upload_session.hpp"
#include "core/upload/upload_source.hpp"
#include "core/watch/folder_scan.hpp"
#include "core/watch/watch_job.hpp"
#include "core/watch/watch_session_state.hpp"

namespace tovrel::watch {

// One upload session never carries more files.
inline constexpr std::size_t kMaxWatchBatchFiles = 16;

// Inside the configuration directory: the state file of the batch under way and its journal.
inline constexpr std::string_view kWatchUploadsFolder = "watch-uploads";

// A retried batch that no longer finds its files as it saved them.
inline constexpr std::string_view kWatchSourceChanged =
    "Watch upload source changed during a retry.";

// relativePath -> the identity a scan saw, or the one a file was uploaded with.
using WatchIdentities = std::unordered_map<std::string, WatchFileIdentity>;

// The files of `scan` that are ready, in scan order: seen with an equal identity by the previous
// scan (`last_scan`) and not uploaded with that identity. `last_scan` becomes this scan.
std::vector<upload::SelectedFile> take_ready_files(const std::vector<WatchScanEntry>& scan,
                                                   WatchIdentities& last_scan,
                                                   const WatchIdentities& uploaded_files);

// "{transferId}.json" in the watch-uploads folder of `config_dir`. The id has passed
// check_resource_id, so it is one plain file name.
std::filesystem::path watch_batch_state_path(const std::filesystem::path& config_dir,
                                             std::string_view transfer_id);

// Whether a failed batch is repeated after the retry pause: Network, and Api 401, 429 or 500 and
// above.
bool is_retried_batch_error(const CoreError& e);

struct WatchLoopArgs {
  std::string taskId;
  StopFlag stop;
  std::shared_ptr<api::ApiClient> api;
  std::string keptServerUrl;
  std::shared_ptr<progress::ProgressSink> sink;
  std::filesystem::path folder;  // canonical
  std::shared_ptr<SharedWatchSession> session;
  WatchTiming timing;
  upload::UploadSessionTuning sessionTuning;
};

// One attempt of one batch, from the session copy to the removal of its state file and journal.
// A retry finds the state file that an earlier attempt saved and continues its upload.
async::Task<VoidResult> run_watch_batch(const WatchLoopArgs& args,
                                        std::vector<upload::SelectedFile> files);

// Runs until the stop flag is set (success) or a failure that is not worth a retry (that
// failure). Each batch runs under the stop flag: a stop abandons it within one poll.
async::Task<VoidResult> run_watch_upload_loop(WatchLoopArgs args);

}  // namespace tovrel::watch
