#pragma once
// The service-side steps around the storage PUTs of one file: a fresh single-PUT URL from the
// upload's status, and the completion that assembles the object, which copes with a lost answer
// or one that came after the service had already finished by looking at the upload's status.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/api/api_client.hpp"
#include "core/api/upload_plan_records.hpp"
#include "core/async/task.hpp"
#include "core/async/time.hpp"
#include "core/base/error.hpp"
#include "core/base/stop_flag.hpp"
#include "core/upload/upload_plan.hpp"

namespace tovrel::upload {

// A presigned PUT of the whole file.
struct SinglePutTarget {
  std::string uploadUrl;
  std::optional<std::string> checksumCrc32;
  std::map<std::string, std::string> requiredHeaders;

  bool operator==(const SinglePutTarget&) const = default;
};

// The upload's status as a plan validated against `size`. The call ends with Cancelled within
// about 100 ms of the flag.
async::Task<Result<UploadPlan>> fetch_upload_plan(std::shared_ptr<api::ApiClient> api,
                                                  UploadRoute route, std::string upload_id,
                                                  std::uint64_t size, StopFlag stop);

// The single-PUT URL that the upload's status carries now. The status call's error unchanged;
// Other "no presigned single-PUT URL available" for a multipart plan or one without a URL.
async::Task<Result<SinglePutTarget>> fetch_single_put_url(std::shared_ptr<api::ApiClient> api,
                                                          UploadRoute route, std::string upload_id,
                                                          std::uint64_t size, StopFlag stop);

// The waits of the completion's retries. The program always uses the defaults; tests replace
// `sleep` to record the waits instead of taking them.
struct CompletionWaits {
  // Between a failed completion request and the status call that checks it.
  async::Clock::duration status_delay = std::chrono::milliseconds(750);
  std::function<async::Task<void>(async::Clock::duration)> sleep = &async::sleep;
};

// Completes the upload with every part (an empty list after a single PUT) and the file's CRC-32
// as 8 lower-case hexadecimal digits. At most 3 requests: after a transient error or a 409 it
// waits status_delay and asks for the status, and an upload the status shows complete counts as
// done (any other failure of that call is dropped); a transient error of request 1 or 2 is then
// followed by the retry back-off and another request. Anything else, an unresolved 409 included,
// is returned at once. Each service call ends with Cancelled within about 100 ms of the flag, and
// a Cancelled is returned as it is.
async::Task<VoidResult> complete_multipart_upload(std::shared_ptr<api::ApiClient> api,
                                                  UploadRoute route, std::string upload_id,
                                                  std::vector<api::PartEtag> parts,
                                                  std::string crc32, std::uint64_t size,
                                                  StopFlag stop, CompletionWaits waits = {});

}  // namespace tovrel::upload
