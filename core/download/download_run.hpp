#pragma once
// The state one download run shares: what it was asked to do, the service and the stop flag, the
// progress context, the manifest and its renewal, the ledger of published files and the waits of
// the range requests. The run owns it; the file downloads and range requests below it take it by
// reference, with one small value for the file they fetch.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

#include "core/api/api_client.hpp"
#include "core/api/manifest.hpp"
#include "core/async/task.hpp"
#include "core/async/time.hpp"
#include "core/base/error.hpp"
#include "core/base/stop_flag.hpp"
#include "core/download/download_ledger.hpp"
#include "core/download/partial_files.hpp"
#include "core/download/shared_manifest.hpp"
#include "core/progress/progress_sink.hpp"
#include "core/progress/transfer_context.hpp"

namespace tovrel::download {

// The waits of one range request. The program always uses the defaults; tests shorten them and
// replace `sleep` to record the back-off instead of taking it.
struct RangeTuning {
  std::chrono::steady_clock::duration headers_idle = std::chrono::seconds(90);
  // Between body pieces; time spent waiting for bandwidth never counts.
  std::chrono::steady_clock::duration body_idle = std::chrono::seconds(90);
  std::chrono::steady_clock::duration error_body_idle = std::chrono::seconds(90);
  std::function<async::Task<void>(async::Clock::duration)> sleep = &async::sleep;
};

// What a download run is asked to do: by the get command, or by the incoming receiver for each
// live download.
struct DownloadJob {
  std::string taskId;
  std::string downloadId;
  std::filesystem::path destination;  // used as given: "." stays "."
  std::shared_ptr<progress::ProgressSink> sink;
  std::shared_ptr<api::ApiClient> api;
  StopFlag stop;
  // The receiver keeps the ledger of a finished run; the get command removes it.
  bool keepLedger = false;
  // Reaches every range request; the program always uses the defaults.
  RangeTuning tuning;
};

// What every file download of one transfer run shares. Lives as long as the run.
struct DownloadRun {
  DownloadRun(DownloadJob job, std::shared_ptr<progress::TransferContext> ctx,
              std::shared_ptr<SharedManifest> manifest,
              std::shared_ptr<ManifestRenewalLock> renewal_lock, DownloadTransferResume loaded);
  DownloadRun(const DownloadRun&) = delete;
  DownloadRun& operator=(const DownloadRun&) = delete;

  const std::string taskId;
  const std::string downloadId;
  const std::filesystem::path destination;  // as the caller gave it
  const std::filesystem::path ledgerPath;
  const std::shared_ptr<api::ApiClient> api;
  const std::shared_ptr<progress::TransferContext> context;
  const StopFlag stop;
  const std::shared_ptr<SharedManifest> shared;
  const std::shared_ptr<ManifestRenewalLock> renewalLock;
  const RangeTuning tuning;

  // Guards the ledger in memory; held only to read or change it, never across a wait.
  std::mutex ledgerMutex;
  DownloadTransferResume ledger;    // only under ledgerMutex
  std::uint64_t ledgerVersion = 0;  // only under ledgerMutex: counts the changes made to ledger
  // Only under ledgerMutex: the keys that ledger holds entries of, so that the files of a large
  // transfer do not each search the whole ledger for an entry of their own. Kept by
  // forget_ledger_entry and record_ledger_entry.
  std::unordered_set<std::string> ledgerKeys;
  // Only under ledgerMutex: how many leading entries of ledger are as the last write rendered
  // them; an entry removed before that place lowers it.
  std::size_t ledgerUnchanged = 0;
  // Held across each ledger write, on the blocking pool, so that the run's writes never
  // interleave. A write takes in every change made before it began: files that finish while one
  // is under way share the next one, and a transfer of many files does not rewrite its whole
  // ledger once per file.
  std::mutex ledgerWriteMutex;
  std::uint64_t ledgerWritten = 0;  // only under ledgerWriteMutex: the version on disk
  // Only under both mutexes: the ledger's bytes, extended by the new entries at each write.
  DownloadLedgerText ledgerText;
  // Each destination folder is listed once for partial files, not once per file.
  const std::shared_ptr<PartialNameCache> partialNames = std::make_shared<PartialNameCache>();
};

// One manifest entry as its bytes are fetched: which entry, how it is cut into chunks, and the
// partial file the chunks go into. The partial's descriptor is open for reading and writing and
// owned by whoever built this, who keeps it open for as long as this is in use.
struct FileFetch {
  std::size_t index = 0;  // the entry's place in the run's manifest
  api::ManifestFile entry;
  std::uint64_t chunkSize = 0;
  std::uint64_t chunkCount = 0;
  int partial = -1;
  std::filesystem::path partialPath;
  std::filesystem::path sidecarPath;
};

// The ledger's first entry of `fileKey`, if any.
std::optional<DownloadCompletedFile> find_ledger_entry(DownloadRun& run,
                                                       const std::string& fileKey);
// Removes every entry of `fileKey` from the ledger in memory; returns the change's version.
std::uint64_t forget_ledger_entry(DownloadRun& run, const std::string& fileKey);
// Puts `entry` in the place of every entry of its key, at the end; returns the change's version.
std::uint64_t record_ledger_entry(DownloadRun& run, DownloadCompletedFile entry);

// Makes the run's ledger durable up to change `version` (a ledgerVersion): at once when a write
// since took it in, else through one more write of the whole ledger as it then stands. Blocking.
// Errors: persist_download_ledger's (but for the panicked pool job).
VoidResult persist_ledger_through_blocking(DownloadRun& run, std::uint64_t version);
// The same on the blocking pool. A pool job that failed to run is Other "persist download ledger
// task panicked: {}".
async::Task<VoidResult> persist_ledger_through(DownloadRun& run, std::uint64_t version);

}  // namespace tovrel::download
