#pragma once
// The door of the upload engine for the push command: one job, one transfer context, one run,
// and exactly one final event with the run's counters.

#include <memory>
#include <string>
#include <vector>

#include "core/api/api_client.hpp"
#include "core/async/task.hpp"
#include "core/base/stop_flag.hpp"
#include "core/progress/progress_sink.hpp"
#include "core/upload/finalize_options.hpp"
#include "core/upload/upload_run.hpp"
#include "core/upload/upload_source.hpp"

namespace tovrel::upload {

struct UploadJob {
  std::string taskId;  // push: "send"
  UploadOptions options;
  std::vector<SelectedFile> files;  // in selection order; never empty for push
  std::shared_ptr<progress::ProgressSink> sink;
  std::shared_ptr<api::ApiClient> apiClient;
  StopFlag stopFlag;
};

// Runs the job and reports its end through the sink, forced: "done" with the link and slug,
// "cancelled", or "error" with the error's display text. Never fails; returns after the final
// event has reached the sink.
async::Task<void> run_upload_job(UploadJob job, UploadRunTuning tuning = {});

}  // namespace tovrel::upload
