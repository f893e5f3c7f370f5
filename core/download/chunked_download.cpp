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
#include "core/download/resume_sidecar.hpp"
#include "core/platform/durable_fs.hpp"
#include "core/platform/unique_fd.hpp"
#include "core/platform/whole_file.hpp"

namespace tovrel::download {

namespace {

constexpr std::string_view kMidFileText = "server ignored Range request mid-file";

CoreError background_task_failed() {
  return core_error_from_io_text("background task failed");
}

// The CRC-32 of a range of an open descriptor, on the blocking pool.
async::Task<Result<std::uint32_t>> hash_fd_blocking(int fd, StopFlag stop, std::uint64_t offset,
                                                    std::uint64_t length) {
  auto hashed = co_await async::run_blocking(
      [fd, &stop, offset, length] { return compute_file_range_crc32(fd, offset, length, stop); });
  if (!hashed) {
    co_return fail(background_task_failed());
  }
  co_return std::move(*hashed);
}

// Whether the open partial can hold the saved chunks: a regular file of exactly the file's length
// with no other name, so that nothing written here shows up under a name that is not ours.
bool partial_is_reusable(int fd, std::uint64_t size) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
         static_cast<std::uint64_t>(st.st_size) == size;
}

// The partial's length set through its descriptor, from zero when `from_empty`.
VoidResult size_partial_blocking(int fd, bool from_empty, std::uint64_t size) {
  if (size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return fail(core_error_from_errno(EFBIG));
  }
  if (from_empty && ::ftruncate(fd, 0) != 0) {
    return fail(core_error_from_errno(errno));
  }
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    return fail(core_error_from_errno(errno));
  }
  return {};
}

std::uint64_t chunk_count_of(const api::ManifestFile& file, std::uint64_t chunkSize) {
  if (file.rangeSupported.has_value() && *file.rangeSupported == false) {
    return 1;
  }
  return file.sizeBytes / chunkSize + (file.sizeBytes % chunkSize != 0 ? 1 : 0);
}

// The manifest's checksum when it is one: 8 hex digits after trimming.
std::optional<std::string> comparable_crc(const std::optional<std::string>& crc) {
  if (!crc) {
    return std::nullopt;
  }
  const std::string_view trimmed = trim_white_space(*crc);
  if (trimmed.size() != 8 || !std::ranges::all_of(trimmed, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      })) {
    return std::nullopt;
  }
  return std::string(trimmed);
}

struct RangeWorkerArgs {
  std::string downloadId;
  std::filesystem::path sidecarPath;
  StopFlag stop;
  std::shared_ptr<std::atomic<std::size_t>> nextMissing;
  std::shared_ptr<const std::vector<std::uint64_t>> missing;
  std::shared_ptr<SharedManifest> shared;
  std::shared_ptr<ManifestRenewalLock> renewalLock;
  std::shared_ptr<api::ApiClient> api;
  int partial = -1;
  std::shared_ptr<progress::TransferContext> context;
  std::shared_ptr<SharedResumeState> state;
  std::size_t fileIndex = 0;
  std::uint64_t fileSize = 0;
  std::uint64_t chunkSize = 0;
  std::uint64_t chunkCount = 0;
  RangeTuning tuning;
};

async::Task<VoidResult> download_range_task(RangeWorkerArgs args) {
  for (;;) {
    if (args.stop.is_set()) {
      co_return fail(CoreError::cancelled());
    }
    const std::size_t p = args.nextMissing->fetch_add(1);
    if (p >= args.missing->size()) {
      co_return VoidResult{};
    }
    const std::uint64_t index = (*args.missing)[p];
    std::string url = current_manifest_url(*args.shared, args.fileIndex);
    Result<RangeOutcome> got = co_await download_range(
        args.downloadId, std::move(url), args.fileIndex, index, args.fileSize, args.chunkSize,
        args.chunkCount, args.api, args.shared, args.renewalLock, args.partial, args.context,
        args.stop, args.tuning);
    if (!got) {
      co_return fail(std::move(got.error()));
    }
    DownloadResumeChunk chunk{index, got->crc32, got->length};
    VoidResult recorded = co_await persist_download_chunk(args.state, args.sidecarPath, chunk);
    if (!recorded) {
      co_return recorded;
    }
  }
}

// A worker that throws ends as an error of its own, so that the group reports it in these words.
async::Task<VoidResult> guarded_range_task(RangeWorkerArgs args) {
  return async::failure_from_exception(download_range_task(std::move(args)),
                                       "download worker panicked: ");
}

bool is_mid_file_refusal(const CoreError& e) {
  return e.kind == CoreError::Kind::Other && e.text == kMidFileText;
}

}  // namespace

async::Task<Result<std::uint32_t>> hash_file_blocking(std::filesystem::path path, StopFlag stop,
                                                      std::uint64_t offset, std::uint64_t length) {
  auto hashed =
      co_await async::run_blocking([&path, &stop, offset, length]() -> Result<std::uint32_t> {
        auto fd = platform::open_regular_no_follow(path, O_RDONLY);
        if (!fd) {
          return fail(std::move(fd.error()));
        }
        return compute_file_range_crc32(fd->get(), offset, length, stop);
      });
  if (!hashed) {
    co_return fail(background_task_failed());
  }
  co_return std::move(*hashed);
}

bool keeps_resume_sidecar(const api::ManifestFile& file, std::uint64_t chunkSize) {
  const bool ranged = !(file.rangeSupported.has_value() && !*file.rangeSupported);
  return !ranged || chunkSize == 0 || file.sizeBytes > chunkSize;
}

PartialStart start_partial_file_blocking(int partial, const std::filesystem::path& sidecarPath,
                                         const api::ManifestFile& file, std::uint64_t chunkSize) {
  PartialStart found;
  std::error_code ignored;
  if (file.sizeBytes == 0) {
    std::filesystem::remove(sidecarPath, ignored);
    if (::ftruncate(partial, 0) != 0) {
      found.fresh = fail(core_error_from_errno(errno));
      return found;
    }
    found.fresh = platform::sync_file(partial);
    return found;
  }
  if (chunkSize == 0) {
    found.fresh = fail(CoreError::other("download chunk size must be at least 1"));
    return found;
  }
  const std::uint64_t chunkCount = chunk_count_of(file, chunkSize);
  const std::string fileKey = download_file_key(file);
  std::optional<DownloadResumeState> saved = load_download_resume_state_blocking(sidecarPath);
  if (saved && resume_state_matches(*saved, fileKey, file.sizeBytes, chunkSize, chunkCount) &&
      partial_is_reusable(partial, file.sizeBytes)) {
    found.saved = std::move(saved);
    return found;
  }
  std::filesystem::remove(sidecarPath, ignored);
  found.fresh = size_partial_blocking(partial, true, file.sizeBytes);
  if (found.fresh && keeps_resume_sidecar(file, chunkSize)) {
    DownloadResumeState fresh;
    fresh.fileKey = fileKey;
    fresh.fileSize = file.sizeBytes;
    fresh.chunkSize = chunkSize;
    found.fresh = persist_download_resume_state_blocking(sidecarPath, fresh);
  }
  return found;
}

async::Task<VoidResult> fetch_file_chunks(
    std::string downloadId, int partial, std::filesystem::path sidecarPath, std::size_t fileIndex,
    std::uint64_t chunkSize, std::shared_ptr<api::ApiClient> api, api::ManifestFile file,
    std::shared_ptr<SharedManifest> shared, std::shared_ptr<ManifestRenewalLock> renewalLock,
    std::shared_ptr<progress::TransferContext> context, StopFlag stop, RangeTuning tuning,
    PartialStart started) {
  if (!started.fresh) {
    co_return fail(std::move(started.fresh.error()));
  }
  const std::uint64_t fileSize = file.sizeBytes;
  if (fileSize == 0) {
    co_return VoidResult{};
  }
  const std::uint64_t chunkCount = chunk_count_of(file, chunkSize);
  const std::string fileKey = download_file_key(file);
  const bool recorded = keeps_resume_sidecar(file, chunkSize);

  DownloadResumeState state;
  state.fileKey = fileKey;
  state.fileSize = fileSize;
  state.chunkSize = chunkSize;
  if (started.saved) {
    state = std::move(*started.saved);
    std::vector<DownloadResumeChunk> kept;
    kept.reserve(state.completed.size());
    for (const DownloadResumeChunk& chunk : state.completed) {
      Result<std::uint32_t> crc =
          co_await hash_fd_blocking(partial, stop, chunk.index * chunkSize, chunk.len);
      if (!crc) {
        co_return fail(std::move(crc.error()));
      }
      if (*crc == chunk.crc32) {
        kept.push_back(chunk);
      }
    }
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
    auto sized = co_await async::run_blocking(
        [partial, from_empty, fileSize, &sidecarPath, &state]() -> VoidResult {
          if (auto done = size_partial_blocking(partial, from_empty, fileSize); !done) {
            return done;
          }
          return persist_download_resume_state_blocking(sidecarPath, state);
        });
    if (!sized) {
      co_return fail(background_task_failed());
    }
    if (!*sized) {
      co_return fail(std::move(sized->error()));
    }
  }

  std::vector<bool> finished(chunkCount, false);
  std::uint64_t retained = 0;
  for (const DownloadResumeChunk& chunk : state.completed) {
    finished[chunk.index] = true;
    retained += chunk.len;
  }
  if (retained > 0) {
    progress::credit_done_bytes(*context, retained);
  } else {
    progress::report_progress(*context, progress::phase::transferring, true);
  }
  const bool zeroRetained = finished[0];
  auto resume = std::make_shared<SharedResumeState>(std::move(state));

  bool wholeFile = false;
  if (!finished[0]) {
    std::string url = current_manifest_url(*shared, fileIndex);
    Result<RangeOutcome> probe = co_await download_range(
        downloadId, std::move(url), fileIndex, 0, fileSize, chunkSize, chunkCount, api, shared,
        renewalLock, partial, context, stop, tuning);
    if (!probe) {
      co_return fail(std::move(probe.error()));
    }
    if (probe->wholeFile) {
      wholeFile = true;
    } else {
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
    auto missing = std::make_shared<std::vector<std::uint64_t>>();
    for (std::uint64_t i = 0; i < chunkCount; ++i) {
      if (!finished[i]) {
        missing->push_back(i);
      }
    }
    if (!missing->empty()) {
      RangeWorkerArgs args;
      args.downloadId = downloadId;
      args.sidecarPath = sidecarPath;
      args.stop = stop;
      args.nextMissing = std::make_shared<std::atomic<std::size_t>>(0);
      args.missing = missing;
      args.shared = shared;
      args.renewalLock = renewalLock;
      args.api = api;
      args.partial = partial;
      args.context = context;
      args.state = resume;
      args.fileIndex = fileIndex;
      args.fileSize = fileSize;
      args.chunkSize = chunkSize;
      args.chunkCount = chunkCount;
      args.tuning = tuning;
      VoidResult joined;
      {
        async::TaskGroup crew(co_await boost::asio::this_coro::executor);
        const std::size_t workers = std::min(missing->size(), kMaxRangeWorkers);
        for (std::size_t i = 0; i < workers; ++i) {
          crew.spawn(guarded_range_task(args));
        }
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
          VoidResult forgotten = co_await persist_download_resume_state(sidecarPath, fresh);
          (void)forgotten;
        }
        co_return fail(std::move(joined.error()));
      }
    }
  }

  progress::report_progress(*context, progress::phase::verifying, true);
  co_return VoidResult{};
}

Result<std::uint32_t> verify_partial_blocking(int partial, const std::filesystem::path& partialPath,
                                              const std::filesystem::path& sidecarPath,
                                              const api::ManifestFile& file, const StopFlag& stop) {
  if (file.sizeBytes == 0) {
    return std::uint32_t{0};
  }
  if (VoidResult flushed = platform::sync_file(partial); !flushed) {
    return fail(std::move(flushed.error()));
  }
  Result<std::uint32_t> crc = compute_file_range_crc32(partial, 0, file.sizeBytes, stop);
  if (!crc) {
    return crc;
  }
  if (std::optional<std::string> expected = comparable_crc(file.crc32)) {
    const std::string got = crc32_hex(*crc);
    if (ascii_lower(*expected) != got) {
      std::error_code ignored;
      std::filesystem::remove(partialPath, ignored);
      std::filesystem::remove(sidecarPath, ignored);
      std::string text = "CRC mismatch for ";
      text += file.fileName;
      text += ": expected ";
      text += *expected;
      text += ", got ";
      text += got;
      return fail(CoreError::other(std::move(text)));
    }
  }
  return crc;
}

async::Task<Result<std::uint32_t>> download_file_ranges(
    std::string downloadId, std::filesystem::path partialPath, int partial,
    std::filesystem::path sidecarPath, std::size_t fileIndex, std::uint64_t chunkSize,
    std::shared_ptr<api::ApiClient> api, api::ManifestFile file,
    std::shared_ptr<SharedManifest> shared, std::shared_ptr<ManifestRenewalLock> renewalLock,
    std::shared_ptr<progress::TransferContext> context, StopFlag stop, RangeTuning tuning) {
  auto started = co_await async::run_blocking([partial, &sidecarPath, &file, chunkSize] {
    return start_partial_file_blocking(partial, sidecarPath, file, chunkSize);
  });
  if (!started) {
    co_return fail(background_task_failed());
  }
  VoidResult fetched = co_await fetch_file_chunks(
      downloadId, partial, sidecarPath, fileIndex, chunkSize, api, file, shared, renewalLock,
      context, stop, std::move(tuning), std::move(*started));
  if (!fetched) {
    co_return fail(std::move(fetched.error()));
  }
  if (file.sizeBytes == 0) {
    co_return std::uint32_t{0};
  }
  auto verified = co_await async::run_blocking([partial, &partialPath, &sidecarPath, &file, &stop] {
    return verify_partial_blocking(partial, partialPath, sidecarPath, file, stop);
  });
  if (!verified) {
    std::string text = "download sync task panicked: ";
    text += verified.error();
    co_return fail(CoreError::other(std::move(text)));
  }
  co_return std::move(*verified);
}

}  // namespace tovrel::download
