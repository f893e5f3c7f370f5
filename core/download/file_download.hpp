#pragma once
// One manifest entry brought into the destination folder: its download slot, the manifest's age,
// the ledger test that skips a file an earlier run already published, the partial file and its
// chunks, publishing without replacing anything, and the ledger entry that records it.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

#include "core/api/api_client.hpp"
#include "core/api/manifest.hpp"
#include "core/async/task.hpp"
#include "core/base/error.hpp"
#include "core/base/stop_flag.hpp"
#include "core/download/download_ledger.hpp"
#include "core/download/partial_files.hpp"
#include "core/download/range_request.hpp"
#include "core/download/shared_manifest.hpp"
#include "core/progress/transfer_context.hpp"

namespace tovrel::download {

// What every file download of one transfer run shares. Lives as long as the run.
struct DownloadRun {
  DownloadRun(std::string task_id, std::string download_id, std::filesystem::path dest,
              std::shared_ptr<api::ApiClient> api_client,
              std::shared_ptr<progress::TransferContext> ctx, StopFlag stop_flag,
              std::shared_ptr<SharedManifest> manifest,
              std::shared_ptr<ManifestRenewalLock> renewal_lock, DownloadTransferResume loaded,
              RangeTuning range_tuning = {});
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

// The chunk size of a file: at least 32 MiB, a whole number of MiB, and never more than 4096
// chunks; the whole file (1 for an empty one) when the entry says ranges are not supported.
std::uint64_t download_chunk_size(const api::ManifestFile& file);

enum class LedgerCheck { Reusable, Stale };

// Whether the file that `entry` says was published for `file` is still on disk under
// `destination` unchanged. Stale for another size or CRC, a relative path that is not plain
// names, anything but a regular file (links included), a path outside the destination. Errors:
// Io when the destination or the file cannot be canonicalised, the hashing's (Io, Cancelled).
async::Task<Result<LedgerCheck>> check_ledger_entry(std::filesystem::path destination,
                                                    DownloadCompletedFile entry,
                                                    api::ManifestFile file, StopFlag stop);

// The ledger's text for a published path: the path with the destination's components stripped
// from its front, joined by "/"; the whole path when it does not lie under the destination.
std::string ledger_relative_text(const std::filesystem::path& destination,
                                 const std::filesystem::path& published);

// Downloads manifest entry `index` of the run, or skips it when the ledger's record still holds.
// Gives back, on every exit, the partial file's claim, then the active file, then the slot.
async::Task<VoidResult> download_file(std::shared_ptr<DownloadRun> run, std::size_t index);

}  // namespace tovrel::download
