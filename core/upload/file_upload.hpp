#pragma once
// One file of an upload session, from its saved entry to an upload that is complete on the
// service and recorded in the session's journal. Every new fact (a switch to the web route, the
// upload id, the file's CRC-32) is appended to the journal before the step that relies on it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "core/async/mutex.hpp"
#include "core/async/task.hpp"
#include "core/async/time.hpp"
#include "core/base/error.hpp"
#include "core/base/stop_flag.hpp"
#include "core/upload/content_upload.hpp"
#include "core/upload/resume_state.hpp"
#include "core/upload/upload_source.hpp"

namespace tovrel::api {
struct ApiClient;
}
namespace tovrel::progress {
class TransferContext;
}

namespace tovrel::upload {

// Requests of the registration, of the status query and of the initialisation, each counted
// apart (the switch to the web route may add one initialisation request).
inline constexpr std::uint32_t kMaxFileCallAttempts = 5;
// Files this large or larger are read for their CRC-32 only while their content is sent.
inline constexpr std::uint64_t kCrcBeforePlanLimit = 64ULL * 1024 * 1024;

// The waits of one file. The program always uses the defaults; tests shorten or record them.
struct FileUploadTuning {
  // The back-off after failed request n of the registration, status query or initialisation.
  std::function<async::Task<void>(std::uint32_t)> backoff = &async::sleep_retry_backoff;
  // The registration waits this long after an HTTP 429 instead of the back-off.
  async::Clock::duration registration_throttle_wait = std::chrono::seconds(30);
  std::function<async::Task<void>(async::Clock::duration)> sleep = &async::sleep;
  ContentUploadTuning content;
};

// Uploads file `index` of the session. file_state is the file's own copy of the state (its
// transferId, senderToken, route and, as its only entry, the file's entry); live_state, under
// live_lock, is the session's working state, into which every recorded change is copied with its
// journal line beside state_path. A file whose entry has a completedCrc32 is only verified
// against it. file_state, live_lock and live_state must stay alive until the task has finished.
async::Task<VoidResult> upload_file(std::filesystem::path state_path, std::size_t index,
                                    std::shared_ptr<api::ApiClient> client, SelectedFile file,
                                    std::shared_ptr<progress::TransferContext> context,
                                    StopFlag stop, UploadResumeState& file_state,
                                    async::AsyncMutex& live_lock, UploadResumeState& live_state,
                                    FileUploadTuning tuning = {});

}  // namespace tovrel::upload
