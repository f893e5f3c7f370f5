#pragma once
// Filling one claimed partial file with a manifest file's bytes: the chunks a resume sidecar
// lists (each verified again against the bytes), a probe of chunk 0, then up to 24 range workers
// for the rest; every finished chunk recorded in the sidecar (of a file that keeps one); the file
// made durable and its CRC-32 checked against the manifest. Publishing the file is the caller's
// job.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "core/api/manifest.hpp"
#include "core/async/task.hpp"
#include "core/base/error.hpp"
#include "core/base/stop_flag.hpp"
#include "core/download/download_run.hpp"
#include "core/download/resume_sidecar.hpp"

namespace tovrel::download {

// At most this many range workers per file.
inline constexpr std::size_t kMaxRangeWorkers = 24;

// The CRC-32 of `length` bytes of `path` from `offset`, read in 1 MiB steps on the blocking pool,
// the stop flag read before each step. Errors: Io (open, read, a file shorter than asked),
// Cancelled.
async::Task<Result<std::uint32_t>> hash_file_blocking(std::filesystem::path path, StopFlag stop,
                                                      std::uint64_t offset, std::uint64_t length);

// Whether the chunks of a file are recorded in a resume sidecar. A ranged file of one chunk (at
// most 32 MiB in the program) keeps none: a kill before it is published costs one fetch of that
// chunk, as a kill during its only request does anyway, and a sidecar would be written and
// removed again within one trip to the blocking pool. A file without ranges, whose one chunk may
// be of any size, and every file of several chunks keep theirs.
bool keeps_resume_sidecar(const api::ManifestFile& file, std::uint64_t chunkSize);

// The number of chunks of `chunkSize` bytes that `file` is fetched in: 0 for an empty file or a
// chunk size of 0, 1 when the entry says ranges are not supported.
std::uint64_t download_chunk_count(const api::ManifestFile& file, std::uint64_t chunkSize);

// How the start of a partial file went.
struct PartialStart {
  // The saved record, when it fits the file and the partial can hold it; its chunks are still to
  // be verified against the bytes.
  std::optional<DownloadResumeState> saved;
  // Otherwise the outcome of the fresh start.
  VoidResult fresh;
};

// Blocking: the start of filling the file's partial (open, at its sidecar's partial). An empty
// file's sidecar is removed and the partial emptied and flushed. Otherwise the sidecar is read and
// judged; one that does not fit (or cannot be read) is removed, the partial emptied and sized,
// and the empty record saved when the file keeps a sidecar. Errors in `fresh`: Other "download
// chunk size must be at least 1", Io from sizing or flushing, the save's.
PartialStart start_partial_file_blocking(const FileFetch& file);

// Fills the started partial file (download_file_ranges without its start and its end): the
// saved chunks verified again, the probe, the range workers, each chunk recorded when the file
// keeps a sidecar; then reports "verifying" (not for an empty file, which needs nothing more).
async::Task<VoidResult> fetch_file_chunks(DownloadRun& run, const FileFetch& file,
                                          PartialStart started);

// Blocking: the end of a filled partial file. Flushes it, hashes it whole and compares the
// CRC-32 with the manifest's; on a difference removes the partial and its sidecar and fails with
// Other "CRC mismatch for {}: expected {}, got {}". An empty file (flushed at its start) is 0.
// Errors: Io from the flush or the reads, Cancelled.
Result<std::uint32_t> verify_partial_blocking(const FileFetch& file, const StopFlag& stop);

// Fills the file's partial (the claim's open, locked, read-write descriptor, owned by the caller
// and kept open until this returns) with its manifest entry, resuming from its sidecar, and
// returns the finished file's CRC-32: start_partial_file_blocking, fetch_file_chunks and
// verify_partial_blocking in turn. The partial is only written through its descriptor (and
// descriptors duplicated from it), never reopened by name for writing. On failure the partial and
// the sidecar stay for the next run, except after a CRC mismatch, which removes both.
async::Task<Result<std::uint32_t>> download_file_ranges(DownloadRun& run, const FileFetch& file);

}  // namespace tovrel::download
