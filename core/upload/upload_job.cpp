#include "core/upload/upload_job.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "core/progress/transfer_context.hpp"

namespace tovrel::upload {

async::Task<void> run_upload_job(UploadJob job, UploadRunTuning tuning) {
  std::uint64_t total_bytes = 0;
  for (const SelectedFile& file : job.files) {
    // Saturates rather than wraps round.
    total_bytes = file.size > std::numeric_limits<std::uint64_t>::max() - total_bytes
                      ? std::numeric_limits<std::uint64_t>::max()
                      : total_bytes + file.size;
  }
  const auto file_count = static_cast<std::uint32_t>(
      std::min<std::size_t>(job.files.size(), std::numeric_limits<std::uint32_t>::max()));
  auto context = progress::new_transfer_context(std::move(job.sink), job.taskId, "upload",
                                                total_bytes, file_count);
  // The run shares the process's buckets, slots, pools and upload pause.
  context->limits = job.apiClient->limits;

  auto result = co_await run_upload(std::move(job.apiClient), job.options, job.files, context,
                                    std::move(job.stopFlag), std::move(tuning));
  if (result) {
    progress::report_progress(*context, "done", true, std::move(result->link),
                              std::move(result->slug));
  } else if (result.error().is(CoreError::Kind::Cancelled)) {
    progress::report_progress(*context, "cancelled", true);
  } else {
    progress::report_progress(*context, "error", true, std::nullopt, std::nullopt, std::nullopt,
                              format_core_error(result.error()));
  }
}

}  // namespace tovrel::upload
