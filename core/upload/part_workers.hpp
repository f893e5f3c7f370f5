#pragma once
// The crew that uploads the parts of one multipart upload: each worker claims the next part,
// hashes it, gets a presigned URL for it from batches that the workers of the file sign together,
// and PUTs it, retrying and re-signing as storage asks.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/api/upload_calls.hpp"
#include "core/async/mutex.hpp"
#include "core/async/task.hpp"
#include "core/async/time.hpp"
#include "core/base/error.hpp"
#include "core/base/stop_flag.hpp"
#include "core/upload/presigned_checks.hpp"
#include "core/upload/storage_put.hpp"
#include "core/upload/upload_plan.hpp"
#include "core/upload/upload_source.hpp"

namespace tovrel::api {
struct ApiClient;
}
namespace tovrel::progress {
class TransferContext;
}

namespace tovrel::upload {

inline constexpr std::uint32_t kMaxPartWorkers = 24;
inline constexpr std::uint32_t kMaxPartPutAttempts = 5;

// One finished part.
struct PartOutcome {
  std::string etag;           // from the PUT, or the service's for a part it already held
  std::string checksumCrc32;  // the part's CRC-32 text
  std::uint32_t partNumber = 0;
  std::uint32_t crc32 = 0;  // of the bytes the PUT sent, or of the held part as read now
  std::uint64_t size = 0;
  bool operator==(const PartOutcome&) const = default;
};

// Start and length of part n (1-based) of a file cut into part_count parts of part_size.
struct PartRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};
PartRange part_range(std::uint64_t file_size, std::uint64_t part_size, std::uint32_t part_count,
                     std::uint32_t part_number);

// The signing tables that the workers of one file share. Lock order: `signing` before `signed`
// or `queued`; those two never together.
struct PartSigner {
  PartSigner(std::uint64_t file_size, std::uint64_t part_size, std::uint32_t part_count,
             std::uint32_t max_batch);  // the batch clamped to 1-100

  async::AsyncMutex signedMutex;
  std::map<std::uint32_t, api::SignedPartUrl> signedParts;  // under signedMutex
  async::AsyncMutex queuedMutex;
  std::map<std::uint32_t, std::string> queuedParts;  // under queuedMutex; part -> checksum text
  async::AsyncMutex signing;  // held by the one worker cutting and sending a batch

  const std::uint64_t fileSize;
  const std::uint64_t partSize;
  const std::uint32_t partCount;
  const std::uint32_t batchSize;
};

// The waits of the workers. The program always uses the defaults; tests replace them.
struct PartWorkerTuning {
  // Before a batch is cut, so that the other workers can queue their parts into it.
  async::Clock::duration gatherPause = std::chrono::milliseconds(8);
  // The back-off after failed PUT attempt n.
  std::function<async::Task<void>(std::uint32_t)> backoff = &async::sleep_retry_backoff;
  StoragePutLimits put;
};

// What the workers of one pass over a file share; each holds it until it ends.
struct PartCrew {
  PartCrew(std::uint64_t file_size, std::uint64_t part_size, std::uint32_t part_count,
           std::uint32_t max_batch)
      : signer(file_size, part_size, part_count, max_batch) {}

  UploadFileIdentity source;
  std::filesystem::path path;
  std::string uploadId;
  UploadRoute route;
  StopFlag stop;
  std::shared_ptr<api::ApiClient> api;
  std::shared_ptr<progress::TransferContext> context;
  std::shared_ptr<const CompletedPartTable> completedParts;
  PartWorkerTuning tuning;
  PartSigner signer;  // also the file's size and cut
  std::atomic<std::uint32_t> nextPart{1};
  async::AsyncMutex outcomesMutex;
  std::vector<PartOutcome> outcomes;  // under outcomesMutex, in the order parts finished
};

// Claims parts until the counter passes the part count; the first error of any step ends it.
// Each service call ends with Cancelled within about 100 ms of the stop flag.
async::Task<VoidResult> run_part_upload_worker(std::shared_ptr<PartCrew> crew);

// A presigned URL for part n that binds `text`, taken from the signed table or from a batch this
// worker signs for the crew.
async::Task<Result<api::SignedPartUrl>> acquire_part_url(PartCrew& crew, std::uint32_t part_number,
                                                         std::string text);

}  // namespace tovrel::upload
