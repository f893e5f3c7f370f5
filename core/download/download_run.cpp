/*
 * Builds the state a run shares and keeps its ledger of published files. Lookups, removals and
 * additions happen in memory under ledgerMutex, and each change is numbered by ledgerVersion.
 * Persisting writes under ledgerWriteMutex up to a given version. A caller records an entry, takes
 * the version returned and persists through it; when a write already covered that version, the
 * call returns at once.
 */
#include "core/download/download_run.hpp"

#include <algorithm>
#include <utility>

#include "core/async/runtime.hpp"

namespace tovrel::download {

DownloadRun::DownloadRun(DownloadJob job, std::shared_ptr<progress::TransferContext> ctx,
                         std::shared_ptr<SharedManifest> manifest,
                         std::shared_ptr<ManifestRenewalLock> renewal_lock,
                         DownloadTransferResume loaded)
    : taskId(std::move(job.taskId)),
      downloadId(std::move(job.downloadId)),
      destination(std::move(job.destination)),
      ledgerPath(download_ledger_path(destination, downloadId)),
      api(std::move(job.api)),
      context(std::move(ctx)),
      stop(std::move(job.stop)),
      shared(std::move(manifest)),
      renewalLock(std::move(renewal_lock)),
      tuning(std::move(job.tuning)),
      ledger(std::move(loaded)) {
  // The key set is seeded from the loaded entries so that the set check in find_ledger_entry
  // agrees with `completed` from the start.
  for (const DownloadCompletedFile& f : ledger.completed) {
    ledgerKeys.insert(f.fileKey);
  }
}

std::optional<DownloadCompletedFile> find_ledger_entry(DownloadRun& run,
                                                       const std::string& fileKey) {
  std::lock_guard guard(run.ledgerMutex);
  // The set check spares a linear scan of the ledger for keys it does not hold.
  if (!run.ledgerKeys.contains(fileKey)) {
    return std::nullopt;
  }
  const auto& completed = run.ledger.completed;
  auto it = std::find_if(completed.begin(), completed.end(),
                         [&](const DownloadCompletedFile& f) { return f.fileKey == fileKey; });
  if (it == completed.end()) {
    return std::nullopt;
  }
  return *it;
}

namespace {

// forget_ledger_entry under the ledger's lock, without counting a change.
void erase_ledger_entries_locked(DownloadRun& run, const std::string& fileKey) {
  if (run.ledgerKeys.erase(fileKey) == 0) {
    return;
  }
  auto& completed = run.ledger.completed;
  auto first = std::find_if(completed.begin(), completed.end(),
                            [&](const DownloadCompletedFile& f) { return f.fileKey == fileKey; });
  // Entries after the first removed one change places, so the rendered prefix is lowered to it.
  // For example, with 5 entries unchanged, removing the one at index 2 gives 2.
  run.ledgerUnchanged =
      std::min(run.ledgerUnchanged, static_cast<std::size_t>(first - completed.begin()));
  // Starts at the first match and removes every later entry of the key as well.
  completed.erase(
      std::remove_if(first, completed.end(),
                     [&](const DownloadCompletedFile& f) { return f.fileKey == fileKey; }),
      completed.end());
}

}  // namespace

std::uint64_t forget_ledger_entry(DownloadRun& run, const std::string& fileKey) {
  std::lock_guard guard(run.ledgerMutex);
  erase_ledger_entries_locked(run, fileKey);
  // The version rises even when the key was absent, so persisting through it still asks for one
  // more write.
  return ++run.ledgerVersion;
}

std::uint64_t record_ledger_entry(DownloadRun& run, DownloadCompletedFile entry) {
  std::lock_guard guard(run.ledgerMutex);
  // Erasing first leaves the key with exactly one entry, at the end, and lowers ledgerUnchanged if
  // an earlier entry of the key stood before it.
  erase_ledger_entries_locked(run, entry.fileKey);
  run.ledgerKeys.insert(entry.fileKey);
  run.ledger.completed.push_back(std::move(entry));
  return ++run.ledgerVersion;
}

VoidResult persist_ledger_through_blocking(DownloadRun& run, std::uint64_t version) {
  std::lock_guard write_guard(run.ledgerWriteMutex);
  // A write that started after this change was made already took it in.
  if (run.ledgerWritten >= version) {
    return {};
  }
  // The bytes are taken under the ledger's lock and written after it, while the write lock keeps
  // them (the run's one buffer) as they are; no copy of the ledger is made.
  Result<std::string_view> bytes;
  std::uint64_t snapshot_version = 0;
  {
    std::lock_guard guard(run.ledgerMutex);
    // After a successful render every entry is in its rendered form, so the whole ledger counts as
    // unchanged for the next write.
    bytes = run.ledgerText.render(run.ledger, run.ledgerUnchanged);
    if (bytes) {
      run.ledgerUnchanged = run.ledger.completed.size();
    }
    // The version these bytes contain, taken under the same lock as the render. It may be past
    // `version`.
    snapshot_version = run.ledgerVersion;
  }
  if (!bytes) {
    return fail(std::move(bytes.error()));
  }
  // On failure ledgerWritten is not advanced, so the next call writes again.
  if (auto persisted = persist_download_ledger_bytes_blocking(run.ledgerPath, *bytes); !persisted) {
    return persisted;
  }
  run.ledgerWritten = snapshot_version;
  return {};
}

async::Task<VoidResult> persist_ledger_through(DownloadRun& run, std::uint64_t version) {
  // The outer result fails only when the pool job itself fails to run.
  auto persisted = co_await async::run_blocking(
      [&run, version] { return persist_ledger_through_blocking(run, version); });
  if (!persisted) {
    std::string text = "persist download ledger task panicked: ";
    text += persisted.error();
    co_return fail(CoreError::other(std::move(text)));
  }
  co_return std::move(*persisted);
}

}  // namespace tovrel::download
