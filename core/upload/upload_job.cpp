/*
 * Runs one upload job to its end: it sums the selected files' sizes into a total, builds a run
 * context from the job's sink, task id and the client's shared limits, awaits the run, and turns
 * its result into one final report carrying either the link and slug or the error.
 */
#include "core/upload/upload_job.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "core/base/saturating.hpp"
#include "core/progress/transfer_context.hpp"

namespace tovrel::upload {

async::Task<void> run_upload_job(UploadJob job, UploadRunTuning tuning) {
  std::uint64_t total_bytes = 0;
  for (const SelectedFile& file : job.files) {
    // Saturating, so sizes whose sum passes the largest uint64 stay at that maximum instead of
    // wrapping to a small total.
    total_bytes = saturating_add(total_bytes, file.size);
  }
  // The run shares the process's buckets, slots, pools and upload pause.
  auto context = progress::new_run_context(std::move(job.sink), job.taskId, "upload", total_bytes,
                                           job.files.size(), job.apiClient->limits);

  auto result = co_await run_upload(std::move(job.apiClient), job.options, job.files, context,
                                    std::move(job.stopFlag), std::move(tuning));
  if (result) {
    progress::report_final(*context, nullptr,
                           {.link = std::move(result->link), .slug = std::move(result->slug)});
  } else {
    progress::report_final(*context, &result.error());
  }
}

}  // namespace tovrel::upload
