#include "core/download/file_download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "core/async/runtime.hpp"
#include "core/base/unicode.hpp"
#include "core/download/chunked_download.hpp"
#include "core/download/local_ids.hpp"
#include "core/download/local_paths.hpp"
#include "core/download/partial_files.hpp"
#include "core/download/resume_sidecar.hpp"
#include "core/limits/transfer_limits.hpp"

namespace tovrel::download {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kMinChunk = 32 * kMiB;
constexpr std::uint64_t kMaxChunks = 4096;

// The manifest's checksum when it is exactly 8 hexadecimal digits once trimmed; other forms are
// not compared at all.
std::optional<std::uint32_t> manifest_crc(const api::ManifestFile& file) {
  if (!file.crc32) {
    return std::nullopt;
  }
  const std::string_view text = trim_white_space(*file.crc32);
  if (text.size() != 8) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  for (const char c : text) {
    std::uint32_t digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    value = (value << 4) | digit;
  }
  return value;
}

// Only names the ledger itself could have written: no root, no "." or "..", no empty piece (a
// trailing "/" would make lstat follow a link).
bool is_plain_relative(std::string_view text) {
  if (text.empty()) {
    return false;
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = text.find('/', start);
    const std::string_view piece = text.substr(start, slash - start);
    if (piece.empty() || piece == "." || piece == "..") {
      return false;
    }
    if (slash == std::string_view::npos) {
      return true;
    }
    start = slash + 1;
  }
}

// The path's components, without the empty one a trailing separator leaves.
std::vector<fs::path> components_of(const fs::path& p) {
  std::vector<fs::path> out;
  for (const auto& part : p) {
    if (!part.empty()) {
      out.push_back(part);
    }
  }
  return out;
}

bool lies_under(const fs::path& inner, const fs::path& outer) {
  const auto in = components_of(inner);
  const auto out = components_of(outer);
  return in.size() >= out.size() && std::equal(out.begin(), out.end(), in.begin());
}

// The blocking half of the ledger check: what lies on disk, where it really is. Stale, or the
// canonical file to hash.
Result<std::optional<fs::path>> locate_ledger_file(const fs::path& destination,
                                                   const std::string& relative,
                                                   std::uint64_t size) {
  const fs::path candidate = destination / relative;
  struct stat st {};
  if (::lstat(candidate.c_str(), &st) != 0) {
    return std::optional<fs::path>();
  }
  // A link, folder, FIFO, device or socket was never published by a download.
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != size) {
    return std::optional<fs::path>();
  }
  std::error_code ec;
  const fs::path canonical_destination = fs::canonical(destination, ec);
  if (ec) {
    return fail(core_error_from_io(ec));
  }
  fs::path canonical_candidate = fs::canonical(candidate, ec);
  if (ec) {
    return fail(core_error_from_io(ec));
  }
  if (!lies_under(canonical_candidate, canonical_destination)) {
    return std::optional<fs::path>();
  }
  return std::optional<fs::path>(std::move(canonical_candidate));
}

async::Task<void> remove_sidecar(int folder, std::string name) {
  // A sidecar left behind is harmless: it no longer fits any partial file.
  auto removed =
      co_await async::run_blocking([folder, &name] { ::unlinkat(folder, name.c_str(), 0); });
  (void)removed;
}

}  // namespace

DownloadRun::DownloadRun(std::string task_id, std::string download_id, fs::path dest,
                         std::shared_ptr<api::ApiClient> api_client,
                         std::shared_ptr<progress::TransferContext> ctx, StopFlag stop_flag,
                         std::shared_ptr<SharedManifest> manifest,
                         std::shared_ptr<ManifestRenewalLock> renewal_lock,
                         DownloadTransferResume loaded, RangeTuning range_tuning)
    : taskId(std::move(task_id)),
      downloadId(std::move(download_id)),
      destination(std::move(dest)),
      ledgerPath(download_ledger_path(destination, downloadId)),
      api(std::move(api_client)),
      context(std::move(ctx)),
      stop(std::move(stop_flag)),
      shared(std::move(manifest)),
      renewalLock(std::move(renewal_lock)),
      tuning(std::move(range_tuning)),
      ledger(std::move(loaded)) {}

async::Task<VoidResult> persist_ledger_through(DownloadRun& run, std::uint64_t version) {
  auto write_guard = co_await run.ledgerWriteMutex.lock();
  if (run.ledgerWritten >= version) {
    co_return VoidResult{};
  }
  // The bytes are taken under the ledger's lock and written after it, while the write lock keeps
  // them (the run's one buffer) as they are; no copy of the ledger is made.
  std::optional<Result<std::string_view>> bytes;
  std::uint64_t snapshot_version = 0;
  {
    auto guard = co_await run.ledgerMutex.lock();
    bytes.emplace(run.ledgerText.render(run.ledger));
    snapshot_version = run.ledgerVersion;
  }
  if (!*bytes) {
    co_return fail(std::move(bytes->error()));
  }
  auto persisted = co_await persist_download_ledger_bytes(run.ledgerPath, **bytes);
  if (!persisted) {
    co_return persisted;
  }
  run.ledgerWritten = snapshot_version;
  co_return VoidResult{};
}

std::uint64_t download_chunk_size(const api::ManifestFile& file) {
  if (file.rangeSupported.has_value() && !*file.rangeSupported) {
    return file.sizeBytes == 0 ? 1 : file.sizeBytes;
  }
  const std::uint64_t blocks = file.sizeBytes / kMaxChunks + (file.sizeBytes % kMaxChunks != 0);
  const std::uint64_t rounded = (blocks + kMiB - 1) / kMiB * kMiB;
  return std::max(rounded, kMinChunk);
}

async::Task<Result<LedgerCheck>> check_ledger_entry(fs::path destination,
                                                    DownloadCompletedFile entry,
                                                    api::ManifestFile file, StopFlag stop) {
  if (entry.fileSize != file.sizeBytes) {
    co_return LedgerCheck::Stale;
  }
  if (const auto expected = manifest_crc(file); expected && *expected != entry.crc32) {
    co_return LedgerCheck::Stale;
  }
  if (!is_plain_relative(entry.relativePath)) {
    co_return LedgerCheck::Stale;
  }
  const std::uint64_t size = file.sizeBytes;
  auto located = co_await async::run_blocking(
      [&] { return locate_ledger_file(destination, entry.relativePath, size); });
  if (!located) {
    co_return fail(core_error_from_io_text("background task failed"));
  }
  if (!*located) {
    co_return fail(std::move(located->error()));
  }
  if (!**located) {
    co_return LedgerCheck::Stale;
  }
  auto crc = co_await hash_file_blocking(std::move(***located), stop, 0, size);
  if (!crc) {
    co_return fail(std::move(crc.error()));
  }
  co_return *crc == entry.crc32 ? LedgerCheck::Reusable : LedgerCheck::Stale;
}

std::string ledger_relative_text(const fs::path& destination, const fs::path& published) {
  const auto dest = components_of(destination);
  const auto parts = components_of(published);
  if (parts.size() <= dest.size() || !std::equal(dest.begin(), dest.end(), parts.begin())) {
    return utf8_lossy(published.native());
  }
  std::string text;
  for (std::size_t i = dest.size(); i < parts.size(); ++i) {
    if (!text.empty()) {
      text += '/';
    }
    text += parts[i].native();
  }
  return utf8_lossy(text);
}

async::Task<VoidResult> download_file(std::shared_ptr<DownloadRun> run, std::size_t index) {
  // Declared in this order so that leaving the frame gives back the claim, then the active file,
  // then the slot.
  auto slot = co_await limits::acquire_transfer_slot(run->api->limits->download, run->stop);
  if (!slot) {
    co_return fail(std::move(slot.error()));
  }
  if (run->stop.is_set()) {
    co_return fail(CoreError::cancelled());
  }
  const api::ManifestFile entry = run->shared->entry(index);
  progress::ActiveFileGuard active = progress::begin_active_file(*run->context, entry.fileName);
  if (manifest_needs_renewal(*run->shared)) {
    auto renewed = co_await renew_download_manifest(run->downloadId, run->api, run->shared,
                                                    run->renewalLock, true);
    if (!renewed) {
      co_return fail(std::move(renewed.error()));
    }
  }

  const std::vector<std::string> safe_path = safe_relative_path(entry);
  const std::string file_key = ledger_file_key(entry, index);
  auto has_key = [&file_key](const DownloadCompletedFile& f) { return f.fileKey == file_key; };

  std::optional<DownloadCompletedFile> recorded;
  {
    auto guard = co_await run->ledgerMutex.lock();
    const auto& completed = run->ledger.completed;
    if (auto it = std::find_if(completed.begin(), completed.end(), has_key);
        it != completed.end()) {
      recorded = *it;
    }
  }
  if (recorded) {
    progress::report_progress(*run->context, "verifying", true);
    auto checked =
        co_await check_ledger_entry(run->destination, std::move(*recorded), entry, run->stop);
    if (!checked) {
      co_return fail(std::move(checked.error()));
    }
    if (*checked == LedgerCheck::Reusable) {
      progress::credit_done_bytes(*run->context, entry.sizeBytes);
      progress::mark_file_done(*run->context);
      progress::report_progress(*run->context, "transferring", true);
      co_return VoidResult{};
    }
    std::uint64_t version = 0;
    {
      auto guard = co_await run->ledgerMutex.lock();
      std::erase_if(run->ledger.completed, has_key);
      version = ++run->ledgerVersion;
    }
    if (auto persisted = co_await persist_ledger_through(*run, version); !persisted) {
      co_return fail(std::move(persisted.error()));
    }
    progress::report_progress(*run->context, "transferring", true);
  }

  auto folder = co_await prepare_destination_folders(run->destination, safe_path);
  if (!folder) {
    co_return fail(std::move(folder.error()));
  }
  const int folder_fd = folder->folder.get();
  const std::string final_name = folder->file_name();
  auto chosen = co_await async::run_blocking(
      [folder_fd, &final_name] { return next_free_destination(folder_fd, final_name); });
  if (!chosen) {
    co_return fail(core_error_from_io_text("background task failed"));
  }
  if (!*chosen) {
    co_return fail(std::move(chosen->error()));
  }
  const std::string chosen_name = std::move(**chosen);
  folder->finalPath = folder->folder_path() / chosen_name;

  const std::uint64_t chunk_size = download_chunk_size(entry);
  auto claim = co_await prepare_partial_file(*folder, run->downloadId, run->taskId, chunk_size,
                                             entry, run->partialNames);
  if (!claim) {
    co_return fail(std::move(claim.error()));
  }
  const fs::path partial_path = claim->path();
  const fs::path sidecar_path = resume_sidecar_path(partial_path);
  auto crc = co_await download_file_ranges(run->downloadId, partial_path, claim->fd(), sidecar_path,
                                           index, chunk_size, run->api, entry, run->shared,
                                           run->renewalLock, run->context, run->stop, run->tuning);
  if (!crc) {
    co_return fail(std::move(crc.error()));
  }

  auto published = co_await publish_download(folder_fd, folder->folder_path(),
                                             partial_path.filename().string(), chosen_name);
  if (!published) {
    co_return fail(std::move(published.error()));
  }
  co_await remove_sidecar(folder_fd, sidecar_path.filename().string());

  DownloadCompletedFile done;
  done.fileKey = file_key;
  done.relativePath = ledger_relative_text(run->destination, *published);
  done.fileSize = entry.sizeBytes;
  done.crc32 = *crc;
  std::uint64_t version = 0;
  {
    auto guard = co_await run->ledgerMutex.lock();
    std::erase_if(run->ledger.completed, has_key);
    run->ledger.completed.push_back(std::move(done));
    version = ++run->ledgerVersion;
  }
  if (auto persisted = co_await persist_ledger_through(*run, version); !persisted) {
    co_return fail(std::move(persisted.error()));
  }
  progress::mark_file_done(*run->context);
  co_return VoidResult{};
}

}  // namespace tovrel::download
