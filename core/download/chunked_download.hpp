#pragma once
// Filling one claimed partial file with a manifest file's bytes: the chunks a resume sidecar
// lists (each verified again against the bytes), a probe of chunk 0, then up to 24 range workers
// for the rest; every finished chunk recorded in the sidecar; the file made durable and its
// CRC-32 checked against the manifest. Publishing the file is the caller's job.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "core/api/api_client.hpp"
#include "core/api/manifest.hpp"
#include "core/async/task.hpp"
#include "core/base/error.hpp"
#include "core/base/stop_flag.hpp"
#include "core/download/range_request.hpp"
#include "core/download/shared_manifest.hpp"
#include "core/progress/transfer_context.hpp"

namespace tovrel::download {

// At most this many range workers per file.
inline constexpr std::size_t kMaxRangeWorkers = 24;

// The CRC-32 of `length` bytes of `path` from `offset`, read in 1 MiB steps on the blocking pool,
// the stop flag read before each step. Errors: Io (open, read, a file shorter than asked),
// Cancelled.
async::Task<Result<std::uint32_t>> hash_file_blocking(std::filesystem::path path, StopFlag stop,
                                                      std::uint64_t offset, std::uint64_t length);

// Fills the partial file `partial` (the claim's open, locked, read-write descriptor of
// `partialPath`, owned by the caller and kept open until this returns) with manifest file
// `fileIndex` in chunks of `chunkSize` bytes, resuming from the sidecar at `sidecarPath`, and
// returns the finished file's CRC-32. The partial is only written through `partial` (and
// descriptors duplicated from it), never reopened by name for writing. On failure the partial and
// the sidecar stay for the next run, except after a CRC mismatch, which removes both.
// `tuning` is passed to every range request; the program always uses the defaults.
async::Task<Result<std::uint32_t>> download_file_ranges(
    std::string downloadId, std::filesystem::path partialPath, int partial,
    std::filesystem::path sidecarPath, std::size_t fileIndex, std::uint64_t chunkSize,
    std::shared_ptr<api::ApiClient> api, api::ManifestFile file,
    std::shared_ptr<SharedManifest> shared, std::shared_ptr<ManifestRenewalLock> renewalLock,
    std::shared_ptr<progress::TransferContext> context, StopFlag stop, RangeTuning tuning = {});

}  // namespace tovrel::download
