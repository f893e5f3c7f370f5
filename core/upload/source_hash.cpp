#include "core/upload/source_hash.hpp"

#include <optional>
#include <utility>

#include "core/async/runtime.hpp"
#include "core/base/crc32.hpp"
#include "core/limits/transfer_limits.hpp"
#include "core/limits/upload_gates.hpp"
#include "core/platform/unique_fd.hpp"
#include "core/progress/transfer_context.hpp"
#include "core/progress/upload_metrics.hpp"

namespace tovrel::upload {

async::Task<Result<std::uint32_t>> hash_upload_source(
    std::shared_ptr<progress::TransferContext> context, std::filesystem::path path,
    UploadFileIdentity identity, StopFlag stop, std::uint64_t offset, std::uint64_t length) {
  // Held here so the pool outlives the wait and the permit.
  const std::shared_ptr<limits::TransferLimits> limits = context->limits;
  auto permit = co_await limits::acquire_permit_unless_stopped(limits->gates.hash_passes, stop);
  if (!permit) {
    co_return fail(std::move(permit.error()));
  }
  // Declared in the reverse of the release order, so that even an exception or a cancelled
  // coroutine gives back the file, then the stage, then the permit.
  progress::UploadStageGuard stage = progress::begin_upload_stage(*context, "hash", length);
  // The open and the read share one trip to the blocking pool; the path is rechecked after the
  // open as open_upload_source_checked does (the canonical path only then), and a failed recheck
  // outweighs a failed open and whatever was read.
  if (VoidResult before = detail::precheck_upload_source(path, identity); !before) {
    stage.end();
    permit->reset();
    co_return fail(std::move(before.error()));
  }
  auto job = [&path, &identity, offset, length, &stop]() -> Result<std::uint32_t> {
    Result<platform::UniqueFd> file = open_upload_source_blocking(path, identity);
    Result<std::uint32_t> crc =
        file ? compute_file_range_crc32(file->get(), offset, length, stop) : 0;
    if (VoidResult after = recheck_upload_source(path, identity); !after) {
      return fail(std::move(after.error()));
    }
    if (!file) {
      return fail(std::move(file.error()));
    }
    return crc;
  };
  Result<std::uint32_t> crc = co_await async::run_blocking_result(job);
  stage.end();
  permit->reset();
  co_return crc;
}

}  // namespace tovrel::upload
