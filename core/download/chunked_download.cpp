/*
 * Downloads one manifest file into an already open partial descriptor, in fixed-size chunks, and
 * keeps a sidecar record so a later run can resume. download_file_ranges runs
 * start_partial_file_blocking on the blocking pool, which either keeps a matching record or sizes
 * the partial afresh. It then calls fetch_file_chunks, which re-hashes kept chunks, probes chunk 0
 * to see whether ranges are honoured, and sets up to kMaxRangeWorkers workers pulling chunk
 * indices from one atomic cursor. Last, verify_partial_blocking syncs the partial, hashes all of
 * it and compares the result with the manifest checksum.
 */
#include "core/download/chunked_download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <exception>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "core/async/runtime.hpp"
#include "core/async/task_group.hpp"
#include "core/base/crc32.hpp"
#include "core/base/unicode.hpp"
#include "core/download/local_ids.hpp"
#include "core/download/range_request.hpp"
#include "core/download/resume_sidecar.hpp"
#include "core/platform/durable_fs.hpp"
#include "core/platform/unique_fd.hpp"
#include "core/platform/whole_file.hpp"

namespace tovrel::download {

namespace {

// is_mid_file_refusal recognises this refusal only by this exact text, so an error worded any
// other way is not treated as one.
constexpr std::string_view kMidFileText = "server ignored Range request mid-file";

// The CRC-32 of a range of an open descriptor, on the blocking pool.
async::Task<Result<std::uint32_t>> hash_fd_blocking(int fd, const StopFlag& stop,
                                                    std::uint64_t offset, std::uint64_t length) {
  co_return co_await async::run_blocking_result(
      [fd, &stop, offset, length] { return compute_file_range_crc32(fd, offset, length, stop); });
}

// Whether the open partial can hold the saved chunks: a regular file of exactly the file's length
// with no other name, so that nothing written here shows up under a name that is not ours.
bool partial_is_reusable(int fd, std::uint64_t size) {
  struct stat st {};
  // Both a second link and a length other than the file's size cause a fresh start. A hard link
  // would expose our writes under another name, and a short or long partial cannot hold the chunks
  // at their recorded offsets.
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
         static_cast<std::uint64_t>(st.st_size) == size;
}

// The partial's length set through its descriptor, from zero when `from_empty`.
VoidResult size_partial_blocking(int fd, bool from_empty, std::uint64_t size) {
  // ftruncate takes an off_t, so a larger size would wrap; EFBIG is returned instead of calling
  // it.
  if (size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return fail(core_error_from_errno(EFBIG));
  }
  // Truncating to 0 first discards the old bytes, so the second ftruncate extends the file with
  // zero bytes only.
  if (from_empty && ::ftruncate(fd, 0) != 0) {
    return fail(core_error_from_errno(errno));
  }
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    return fail(core_error_from_errno(errno));
  }
  return {};
}

// The manifest's checksum when it is one: 8 hex digits after trimming.
std::optional<std::string> comparable_crc(const std::optional<std::string>& crc) {
  if (!crc) {
    return std::nullopt;
  }
  const std::string_view trimmed = trim_white_space(*crc);
  // Example: " 1A2b3C4d " trims to "1A2b3C4d" and is kept, case as written; "0x1a2b3c4d" has ten
  // characters, so the file gets no checksum comparison.
  if (trimmed.size() != 8 || !std::ranges::all_of(trimmed, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      })) {
    return std::nullopt;
  }
  return std::string(trimmed);
}

// One of the file's range workers: takes the next missing chunk until none is left, fetches it
// and records it. The queue and the record are the crew's, in the frame that joins it.
async::Task<VoidResult> download_range_task(DownloadRun& run, const FileFetch& file,
                                            const std::vector<std::uint64_t>& missing,
                                            std::atomic<std::size_t>& nextMissing,
                                            const std::shared_ptr<SharedResumeState>& state) {
  for (;;) {
    // The stop flag is checked before each chunk is claimed, so a cancelled run stops taking new
    // chunks but finishes none it has not started.
    if (run.stop.is_set()) {
      co_return fail(CoreError::cancelled());
    }
    // fetch_add hands each worker a distinct position. A worker that draws a position past the end
    // has no chunk left and ends with success.
    const std::size_t p = nextMissing.fetch_add(1);
    if (p >= missing.size()) {
      co_return VoidResult{};
    }
    const std::uint64_t index = missing[p];
    Result<RangeOutcome> got =
        co_await download_range(run, file, index, current_manifest_url(*run.shared, file.index));
    if (!got) {
      co_return fail(std::move(got.error()));
    }
    DownloadResumeChunk chunk{index, got->crc32, got->length};
    // A chunk is recorded only after its bytes have arrived. A failure to record it ends this
    // worker with that error, and the group's join returns the error.
    VoidResult recorded = co_await persist_download_chunk(state, file.sidecarPath, chunk);
    if (!recorded) {
      co_return recorded;
    }
  }
}

// A worker that throws ends as an error of its own, so that the group reports it in these words.
async::Task<VoidResult> guarded_range_task(DownloadRun& run, const FileFetch& file,
                                           const std::vector<std::uint64_t>& missing,
                                           std::atomic<std::size_t>& nextMissing,
                                           const std::shared_ptr<SharedResumeState>& state) {
  return async::failure_from_exception(
      download_range_task(run, file, missing, nextMissing, state), "download worker panicked: ");
}

bool is_mid_file_refusal(const CoreError& e) {
  return e.kind == CoreError::Kind::Other && e.text == kMidFileText;
}

}  // namespace

async::Task<Result<std::uint32_t>> hash_file_blocking(std::filesystem::path path, StopFlag stop,
                                                      std::uint64_t offset, std::uint64_t length) {
  // path and stop are parameters held by value in this coroutine's frame, which lives until the
  // awaited result arrives, so the lambda may capture them by reference.
  co_return co_await async::run_blocking_result(
      [&path, &stop, offset, length]() -> Result<std::uint32_t> {
        auto fd = platform::open_regular_no_follow(path, O_RDONLY);
        if (!fd) {
          return fail(std::move(fd.error()));
        }
        return compute_file_range_crc32(fd->get(), offset, length, stop);
      });
}

bool keeps_resume_sidecar(const api::ManifestFile& file, std::uint64_t chunkSize) {
  // Only an explicit false counts as unranged; an absent rangeSupported counts as ranged. Example:
  // a ranged 100-byte file with chunk size 100 keeps no sidecar. A 101-byte file with the same
  // chunk size keeps one, and so does any unranged file.
  const bool ranged = !(file.rangeSupported.has_value() && !*file.rangeSupported);
  return !ranged || chunkSize == 0 || file.sizeBytes > chunkSize;
}

std::uint64_t download_chunk_count(const api::ManifestFile& file, std::uint64_t chunkSize) {
  // Example: 10 bytes in chunks of 4 gives 2 + 1 = 3 chunks. An unranged file is always one chunk,
  // whatever its size.
  if (file.sizeBytes == 0 || chunkSize == 0) {
    return 0;
  }
  // Comparing the optional with false is true only when a value is present and is false; an absent
  // value falls through to the ranged count.
  if (file.rangeSupported == false) {
    return 1;
  }
  return file.sizeBytes / chunkSize + (file.sizeBytes % chunkSize != 0 ? 1 : 0);
}

PartialStart start_partial_file_blocking(const FileFetch& file) {
  const api::ManifestFile& entry = file.entry;
  PartialStart found;
  std::error_code ignored;
  // An empty file has nothing to resume. Its record is dropped, and the partial is emptied and
  // synced.
  if (entry.sizeBytes == 0) {
    std::filesystem::remove(file.sidecarPath, ignored);
    if (::ftruncate(file.partial, 0) != 0) {
      found.fresh = fail(core_error_from_errno(errno));
      return found;
    }
    found.fresh = platform::sync_file(file.partial);
    return found;
  }
  // This check comes after the empty-file case, so a zero chunk size never rejects an empty file.
  if (file.chunkSize == 0) {
    found.fresh = fail(CoreError::other("download chunk size must be at least 1"));
    return found;
  }
  const std::string fileKey = download_file_key(entry);
  std::optional<DownloadResumeState> saved = load_download_resume_state_blocking(file.sidecarPath);
  // The saved record is reused only when it matches the file's key, size, chunk size and chunk
  // count, and the partial passes partial_is_reusable.
  if (saved &&
      resume_state_matches(*saved, fileKey, entry.sizeBytes, file.chunkSize, file.chunkCount) &&
      partial_is_reusable(file.partial, entry.sizeBytes)) {
    found.saved = std::move(saved);
    return found;
  }
  // Otherwise any old record goes and the partial is emptied and resized. A new empty record is
  // written only when keeps_resume_sidecar asks for one.
  std::filesystem::remove(file.sidecarPath, ignored);
  found.fresh = size_partial_blocking(file.partial, true, entry.sizeBytes);
  if (found.fresh && keeps_resume_sidecar(entry, file.chunkSize)) {
    DownloadResumeState fresh;
    fresh.fileKey = fileKey;
    fresh.fileSize = entry.sizeBytes;
    fresh.chunkSize = file.chunkSize;
    found.fresh = persist_download_resume_state_blocking(file.sidecarPath, fresh);
  }
  return found;
}

async::Task<VoidResult> fetch_file_chunks(DownloadRun& run, const FileFetch& file,
                                          PartialStart started) {
  if (!started.fresh) {
    co_return fail(std::move(started.fresh.error()));
  }
  const std::uint64_t fileSize = file.entry.sizeBytes;
  if (fileSize == 0) {
    co_return VoidResult{};
  }
  const int partial = file.partial;
  const std::uint64_t chunkSize = file.chunkSize;
  const std::uint64_t chunkCount = file.chunkCount;
  const std::filesystem::path& sidecarPath = file.sidecarPath;
  const std::string fileKey = download_file_key(file.entry);
  const bool recorded = keeps_resume_sidecar(file.entry, chunkSize);
  progress::TransferContext& context = *run.context;

  DownloadResumeState state;
  state.fileKey = fileKey;
  state.fileSize = fileSize;
  state.chunkSize = chunkSize;
  // Each recorded chunk is hashed again from the partial, and one whose bytes no longer match its
  // CRC is dropped from the record.
  if (started.saved) {
    state = std::move(*started.saved);
    std::vector<DownloadResumeChunk> kept;
    kept.reserve(state.completed.size());
    for (const DownloadResumeChunk& chunk : state.completed) {
      Result<std::uint32_t> crc =
          co_await hash_fd_blocking(partial, run.stop, chunk.index * chunkSize, chunk.len);
      if (!crc) {
        co_return fail(std::move(crc.error()));
      }
      if (*crc == chunk.crc32) {
        kept.push_back(chunk);
      }
    }
    // The reduced record is saved before anything is fetched, so the record never claims a chunk
    // the partial does not hold.
    if (kept.size() != state.completed.size()) {
      state.completed = std::move(kept);
      VoidResult saved_reduced = co_await persist_download_resume_state(sidecarPath, state);
      if (!saved_reduced) {
        co_return fail(std::move(saved_reduced.error()));
      }
    }
    // A partial without a usable record is emptied first, so no stale byte survives in it; the
    // first save follows in the same trip.
    const bool from_empty = state.completed.empty();
    VoidResult sized = co_await async::run_blocking_result(
        [partial, from_empty, fileSize, &sidecarPath, &state]() -> VoidResult {
          if (auto done = size_partial_blocking(partial, from_empty, fileSize); !done) {
            return done;
          }
          return persist_download_resume_state_blocking(sidecarPath, state);
        });
    if (!sized) {
      co_return fail(std::move(sized.error()));
    }
  }

  std::vector<bool> finished(chunkCount, false);
  std::uint64_t retained = 0;
  // Kept bytes are credited to the progress context at once, so progress starts from what is
  // already on disk.
  for (const DownloadResumeChunk& chunk : state.completed) {
    finished[chunk.index] = true;
    retained += chunk.len;
  }
  if (retained > 0) {
    progress::credit_done_bytes(context, retained);
  } else {
    progress::report_progress(context, progress::phase::transferring, true);
  }
  // Read before the probe sets finished[0]. It tells whether chunk 0 came from the record, in
  // which case no probe checked range support this run.
  const bool zeroRetained = finished[0];
  auto resume = std::make_shared<SharedResumeState>(std::move(state));

  bool wholeFile = false;
  // Chunk 0 is fetched alone first. A whole-file reply means the server sent every byte, so no
  // workers are started.
  if (!finished[0]) {
    Result<RangeOutcome> probe =
        co_await download_range(run, file, 0, current_manifest_url(*run.shared, file.index));
    if (!probe) {
      co_return fail(std::move(probe.error()));
    }
    if (probe->wholeFile) {
      wholeFile = true;
    } else {
      // Chunk 0 is recorded only when the file keeps a sidecar; the finished mark is set either
      // way.
      if (recorded) {
        DownloadResumeChunk chunk{0, probe->crc32, probe->length};
        VoidResult saved_chunk = co_await persist_download_chunk(resume, sidecarPath, chunk);
        if (!saved_chunk) {
          co_return fail(std::move(saved_chunk.error()));
        }
      }
      finished[0] = true;
    }
  }
  if (!wholeFile) {
    std::vector<std::uint64_t> missing;
    for (std::uint64_t i = 0; i < chunkCount; ++i) {
      if (!finished[i]) {
        missing.push_back(i);
      }
    }
    if (!missing.empty()) {
      // The workers share these through this frame, which the join keeps until every one ends.
      std::atomic<std::size_t> nextMissing{0};
      VoidResult joined;
      {
        async::TaskGroup crew(co_await boost::asio::this_coro::executor);
        // Example: with 2 missing chunks only 2 workers start, whatever kMaxRangeWorkers is.
        const std::size_t workers = std::min(missing.size(), kMaxRangeWorkers);
        for (std::size_t i = 0; i < workers; ++i) {
          crew.spawn(guarded_range_task(run, file, missing, nextMissing, resume));
        }
        // The join runs inside this block, so the group is destroyed, and every worker done with
        // nextMissing and missing, before the result is read.
        joined = co_await crew.join();
      }
      if (!joined) {
        if (zeroRetained && is_mid_file_refusal(joined.error())) {
          // Chunk 0 was kept, so no probe found out that ranges are ignored: the next run must
          // probe again, so the record keeps no chunk.
          DownloadResumeState fresh;
          fresh.fileKey = fileKey;
          fresh.fileSize = fileSize;
          fresh.chunkSize = chunkSize;
          // The result of this save is ignored: the worker's own error is the one returned.
          VoidResult forgotten = co_await persist_download_resume_state(sidecarPath, fresh);
          (void)forgotten;
        }
        co_return fail(std::move(joined.error()));
      }
    }
  }

  // Reached when every chunk is in place or the probe brought the whole file.
  progress::report_progress(context, progress::phase::verifying, true);
  co_return VoidResult{};
}

Result<std::uint32_t> verify_partial_blocking(const FileFetch& file, const StopFlag& stop) {
  const api::ManifestFile& entry = file.entry;
  if (entry.sizeBytes == 0) {
    // The CRC-32 of no bytes is 0, so an empty file needs neither a sync nor a hash.
    return std::uint32_t{0};
  }
  // The partial is synced before it is hashed, so the checksum covers bytes that are on disk.
  if (VoidResult flushed = platform::sync_file(file.partial); !flushed) {
    return fail(std::move(flushed.error()));
  }
  Result<std::uint32_t> crc = compute_file_range_crc32(file.partial, 0, entry.sizeBytes, stop);
  if (!crc) {
    return crc;
  }
  // The comparison happens only when the manifest gives a well-formed checksum. Otherwise the
  // computed CRC is returned unchecked.
  if (std::optional<std::string> expected = comparable_crc(entry.crc32)) {
    const std::string got = crc32_hex(*crc);
    if (ascii_lower(*expected) != got) {
      std::error_code ignored;
      // On a mismatch both the partial and its record are removed, so the next run starts the file
      // from scratch.
      std::filesystem::remove(file.partialPath, ignored);
      std::filesystem::remove(file.sidecarPath, ignored);
      std::string text = "CRC mismatch for ";
      text += entry.fileName;
      text += ": expected ";
      text += *expected;
      text += ", got ";
      text += got;
      return fail(CoreError::other(std::move(text)));
    }
  }
  return crc;
}

async::Task<Result<std::uint32_t>> download_file_ranges(DownloadRun& run, const FileFetch& file) {
  Result<PartialStart> started = co_await async::run_blocking_result(
      [&file]() -> Result<PartialStart> { return start_partial_file_blocking(file); });
  if (!started) {
    co_return fail(std::move(started.error()));
  }
  VoidResult fetched = co_await fetch_file_chunks(run, file, std::move(*started));
  if (!fetched) {
    co_return fail(std::move(fetched.error()));
  }
  if (file.entry.sizeBytes == 0) {
    co_return std::uint32_t{0};
  }
  // run_blocking reports a failure of the blocking task itself as text, which becomes an Other
  // error here. The verifier's own Result, success or error, is returned as it is.
  auto verified = co_await async::run_blocking(
      [&file, &run] { return verify_partial_blocking(file, run.stop); });
  if (!verified) {
    std::string text = "download sync task panicked: ";
    text += verified.error();
    co_return fail(CoreError::other(std::move(text)));
  }
  co_return std::move(*verified);
}

}  // namespace tovrel::download
