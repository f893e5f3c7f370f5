#pragma once
// One manifest entry brought into the destination folder: its download slot, the manifest's age,
// the ledger test that skips a file an earlier run already published, the partial file and its
// chunks, publishing without replacing anything, and the ledger entry that records it.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "core/api/manifest.hpp"
#include "core/async/task.hpp"
#include "core/base/error.hpp"
#include "core/base/stop_flag.hpp"
#include "core/download/download_ledger.hpp"
#include "core/download/download_run.hpp"

namespace tovrel::download {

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
// Gives back, on every exit, the partial file's claim, then the active file, then the slot. Runs
// as a task of its own, so it holds a share of the run; everything it calls borrows the run.
async::Task<VoidResult> download_file(std::shared_ptr<DownloadRun> run, std::size_t index);

}  // namespace tovrel::download
