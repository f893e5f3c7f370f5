#pragma once
// Receiving one incoming package into its folder: its files not yet received are fetched in live
// downloads of at most 256 file ids, each recorded in the checkpoint before a byte of it is
// fetched and marked received only once the whole download succeeded.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "core/api/api_client.hpp"
#include "core/api/incoming.hpp"
#include "core/async/task.hpp"
#include "core/base/error.hpp"
#include "core/base/stop_flag.hpp"
#include "core/incoming/live_state.hpp"
#include "core/progress/progress_sink.hpp"

namespace tovrel::incoming {

// At most this many file ids go into one live download.
inline constexpr std::size_t kMaxLiveDownloadFiles = 256;
// A service that keeps refusing each new download id with "INVALID_DOWNLOAD_ID", with no good
// manifest fetch in between, is given up after this many restarts in a row.
inline constexpr unsigned kMaxDownloadRestarts = 3;

// What a receive run lends to each pass and each package.
struct IncomingRun {
  std::string taskId;
  std::optional<std::string> requested;  // the one transfer of get --when-ready
  std::shared_ptr<api::ApiClient> api;
  StopFlag stop;
  std::string origin;
  std::string userId;
  std::filesystem::path destination;  // canonical
  std::filesystem::path checkpointPath;
  std::shared_ptr<progress::ProgressSink> sink;
};

// Removes the ledgers that finished live downloads of a package left in its folder: a run
// stopped between recording a download's files as received and removing its ledger leaves one
// that no checkpoint names any more. Only a regular file ".tovrel-{id}.download.json" that is
// the ledger of that very download id and lists files, all of them in `received`, goes;
// anything else stays, and failures are ignored.
async::Task<void> remove_finished_ledgers(std::filesystem::path folder,
                                          std::set<std::string> received);

// Brings every file of `live` that its receipt in `state` does not list as received into the
// receipt's folder. The receipt must exist. Saves the checkpoint after every change.
async::Task<VoidResult> receive_incoming_package(const IncomingRun& run,
                                                 const api::LivePackage& live, MirrorState& state);

}  // namespace tovrel::incoming
