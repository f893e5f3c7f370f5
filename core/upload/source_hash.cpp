#include "core/upload/source_hash.hpp"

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
  auto file = co_await open_upload_source_checked(std::move(path), std::move(identity));
  if (!file) {
    stage.end();
    permit->reset();
    co_return fail(std::move(file.error()));
  }
  const int fd = file->get();
  auto job = [fd, offset, length, &stop] {
    return compute_file_range_crc32(fd, offset, length, stop);
  };
  auto crc = co_await async::run_blocking(job);
  file->reset();
  stage.end();
  permit->reset();
  if (!crc) {
    co_return fail(core_error_from_io_text("background task failed"));
  }
  co_return std::move(*crc);
}

}  // namespace tovrel::upload
