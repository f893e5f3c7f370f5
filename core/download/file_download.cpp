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

// A file made ready to be filled: its folder, the free name chosen for it, its claimed partial
// file and how that file's start went.
struct PreparedFile {
  DestinationFolder folder;
  std::string chosenName;
  ActivePathClaim claim;
  PartialStart start;
};

// Also gives `file` its partial: the claim's descriptor and path, and the sidecar's path.
Result<PreparedFile> prepare_file_blocking(DownloadRun& run,
                                           const std::vector<std::string>& safe_path,
                                           FileFetch& file) {
  auto folder = prepare_destination_folders_blocking(run.destination, safe_path);
  if (!folder) {
    return fail(std::move(folder.error()));
  }
  auto chosen = next_free_destination(folder->folder.get(), folder->file_name());
  if (!chosen) {
    return fail(std::move(chosen.error()));
  }
  folder->finalPath = folder->folder_path() / *chosen;
  auto claim = prepare_partial_file_blocking(*folder, run.downloadId, run.taskId, file.chunkSize,
                                             file.entry, run.partialNames.get());
  if (!claim) {
    return fail(std::move(claim.error()));
  }
  file.partial = claim->fd();
  file.partialPath = claim->path();
  file.sidecarPath = resume_sidecar_path(file.partialPath);
  PartialStart start = start_partial_file_blocking(file);
  return PreparedFile{std::move(*folder), std::move(*chosen), std::move(*claim), std::move(start)};
}

}  // namespace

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
  auto located = co_await async::run_blocking_result(
      [&] { return locate_ledger_file(destination, entry.relativePath, size); });
  if (!located) {
    co_return fail(std::move(located.error()));
  }
  if (!*located) {
    co_return LedgerCheck::Stale;
  }
  auto crc = co_await hash_file_blocking(std::move(**located), stop, 0, size);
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

async::Task<VoidResult> download_file(std::shared_ptr<DownloadRun> shared_run,
                                      std::size_t index) {
  DownloadRun& run = *shared_run;
  // Declared in this order so that leaving the frame gives back the claim, then the active file,
  // then the slot.
  auto slot = co_await limits::acquire_transfer_slot(run.api->limits->download, run.stop);
  if (!slot) {
    co_return fail(std::move(slot.error()));
  }
  if (run.stop.is_set()) {
    co_return fail(CoreError::cancelled());
  }
  FileFetch file{.index = index, .entry = run.shared->entry(index)};
  const api::ManifestFile& entry = file.entry;
  progress::ActiveFileGuard active = progress::begin_active_file(*run.context, entry.fileName);
  if (manifest_needs_renewal(*run.shared)) {
    auto renewed = co_await renew_download_manifest(run.downloadId, run.api, run.shared,
                                                    run.renewalLock, true);
    if (!renewed) {
      co_return fail(std::move(renewed.error()));
    }
  }

  const std::vector<std::string> safe_path = safe_relative_path(entry);
  const std::string file_key = ledger_file_key(entry, index);
  std::optional<DownloadCompletedFile> recorded = find_ledger_entry(run, file_key);
  if (recorded) {
    progress::report_progress(*run.context, progress::phase::verifying, true);
    auto checked =
        co_await check_ledger_entry(run.destination, std::move(*recorded), entry, run.stop);
    if (!checked) {
      co_return fail(std::move(checked.error()));
    }
    if (*checked == LedgerCheck::Reusable) {
      progress::credit_done_bytes(*run.context, entry.sizeBytes);
      progress::mark_file_done(*run.context);
      progress::report_progress(*run.context, progress::phase::transferring, true);
      co_return VoidResult{};
    }
    const std::uint64_t version = forget_ledger_entry(run, file_key);
    if (auto persisted = co_await persist_ledger_through(run, version); !persisted) {
      co_return fail(std::move(persisted.error()));
    }
    progress::report_progress(*run.context, progress::phase::transferring, true);
  }

  // The folders, the free final name, the partial file and its start, in one trip to the
  // blocking pool: each step waits for the one before anyway.
  file.chunkSize = download_chunk_size(entry);
  file.chunkCount = download_chunk_count(entry, file.chunkSize);
  auto prepared = co_await async::run_blocking_result(
      [&run, &safe_path, &file] { return prepare_file_blocking(run, safe_path, file); });
  if (!prepared) {
    co_return fail(std::move(prepared.error()));
  }
  // Declared after the slot and the active file: leaving the frame gives the claim back first.
  PreparedFile ready = std::move(*prepared);
  VoidResult fetched = co_await fetch_file_chunks(run, file, std::move(ready.start));
  if (!fetched) {
    co_return fail(std::move(fetched.error()));
  }

  // Flush, checksum, publishing, the sidecar's removal and the ledger entry, in one trip as well.
  // The file is durable before it takes its final name, the sidecar goes only once it has, and
  // the file counts as done only once the ledger that lists it is.
  const int folder_fd = ready.folder.folder.get();
  const fs::path folder_path = ready.folder.folder_path();
  const std::string partial_name = file.partialPath.filename().string();
  const std::string sidecar_name = file.sidecarPath.filename().string();
  enum class Stage { Syncing, Publishing, Recording } stage = Stage::Syncing;
  auto finished = co_await async::run_blocking([&]() -> VoidResult {
    Result<std::uint32_t> crc = verify_partial_blocking(file, run.stop);
    if (!crc) {
      return fail(std::move(crc.error()));
    }
    stage = Stage::Publishing;
    auto published =
        publish_download_blocking(folder_fd, folder_path, partial_name, ready.chosenName);
    if (!published) {
      return fail(std::move(published.error()));
    }
    // A sidecar left behind is harmless: it no longer fits any partial file.
    ::unlinkat(folder_fd, sidecar_name.c_str(), 0);
    // The partial's name is gone, so the run no longer keeps it among the folder's names.
    if (auto folder_id = PartialNameCache::folder_id(folder_fd)) {
      run.partialNames->forget(*folder_id, partial_name, download_file_key(entry));
    }
    stage = Stage::Recording;
    DownloadCompletedFile done;
    done.fileKey = file_key;
    done.relativePath = ledger_relative_text(run.destination, *published);
    done.fileSize = entry.sizeBytes;
    done.crc32 = *crc;
    return persist_ledger_through_blocking(run, record_ledger_entry(run, std::move(done)));
  });
  if (!finished) {
    std::string text = stage == Stage::Syncing      ? "download sync task panicked: "
                       : stage == Stage::Publishing ? "download commit task panicked: "
                                                    : "persist download ledger task panicked: ";
    text += finished.error();
    co_return fail(CoreError::other(std::move(text)));
  }
  if (!*finished) {
    co_return fail(std::move(finished->error()));
  }
  progress::mark_file_done(*run.context);
  co_return VoidResult{};
}

}  // namespace tovrel::download
