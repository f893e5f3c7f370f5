#pragma once
// The content of one file on its way to storage, by the plan's road: one checksum-bound PUT of
// the whole file, or parts uploaded by a crew of workers in up to three passes; both roads end
// with the completion on the service.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/async/task.hpp"
#include "core/base/error.hpp"
#include "core/base/stop_flag.hpp"
#include "core/limits/direction_limiter.hpp"
#include "core/upload/completion.hpp"
#include "core/upload/part_workers.hpp"
#include "core/upload/upload_plan.hpp"
#include "core/upload/upload_source.hpp"

namespace tovrel::api {
struct ApiClient;
}
namespace tovrel::progress {
class TransferContext;
}

namespace tovrel::upload {

inline constexpr std::uint32_t kMaxSinglePutAttempts = 5;
inline constexpr std::uint32_t kMaxMultipartPasses = 3;

// The waits and limits below the content upload. The program always uses the defaults; tests
// shorten them or record them.
struct ContentUploadTuning {
  // The back-off after failed single-PUT attempt n, or after failed pass n.
  std::function<async::Task<void>(std::uint32_t)> backoff = &async::sleep_retry_backoff;
  PartWorkerTuning parts;  // its `put` limits serve the single PUT too
  CompletionWaits completion;
};

// One file's content on its way: what to send, by which plan, and the run's share of it.
struct ContentUpload {
  UploadPlan plan;
  std::shared_ptr<api::ApiClient> api;
  UploadRoute route;
  std::optional<std::uint32_t> known_crc;  // the file's CRC-32 when the caller already has it
  SelectedFile file;
  UploadFileIdentity identity;
  std::shared_ptr<progress::TransferContext> context;
  StopFlag stop;
  // The caller's place for the file's active-upload slot: it is emptied and released once the
  // content is stored, before the completion waits for its permit; when the upload fails earlier
  // the slot is still in the caller's place.
  limits::TransferSlot& slot;
  ContentUploadTuning tuning = {};
};

// Sends the file by the plan and completes the upload; gives the file's CRC-32 (for a multipart
// upload combined from the parts', without reading the file again).
async::Task<Result<std::uint32_t>> upload_file_content(ContentUpload content);

// The CRC-32 of bytes whose parts, in order, have the given CRC-32 values and lengths.
std::uint32_t combine_part_crcs(const std::vector<PartOutcome>& parts);

}  // namespace tovrel::upload
