#pragma once
// One upload session from its saved state to its end: the transfer created or confirmed by its
// creation request id, every file uploaded (at most 24 in flight, progress sampled every
// 250 ms), and, for a push, the transfer finalized. Whatever a later resume depends on is saved
// before the network step that relies on it. What becomes of the state file afterwards is the
// caller's choice.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/api/api_client.hpp"
#include "core/async/task.hpp"
#include "core/async/time.hpp"
#include "core/base/error.hpp"
#include "core/base/stop_flag.hpp"
#include "core/progress/transfer_context.hpp"
#include "core/upload/content_upload.hpp"
#include "core/upload/finalize_options.hpp"
#include "core/upload/resume_state.hpp"
#include "core/upload/upload_source.hpp"

namespace tovrel::upload {

// At most this many files of one session are in flight at once.
inline constexpr std::size_t kMaxSessionFilesInFlight = 24;

// The successful end of a session (and of a push).
struct UploadOutcome {
  std::string link;  // the finalize reply's url; empty with finalize off
  std::string slug;

  bool operator==(const UploadOutcome&) const = default;
};

// The waits of a session. The program always uses the defaults; tests shorten them.
struct UploadSessionTuning {
  std::chrono::steady_clock::duration sample_period = std::chrono::milliseconds(250);
  // A starting file confirms the transfer again (a new sender token) past this age.
  std::chrono::steady_clock::duration confirmation_max_age = std::chrono::seconds(3600);
  // The back-off after failed finalize request n.
  std::function<async::Task<void>(std::uint32_t)> backoff = &async::sleep_retry_backoff;
  ContentUploadTuning content;
  // The waits between the attempts of a transfer creation or confirmation.
  std::function<async::Task<void>(async::Clock::duration)> creation_sleep = &async::sleep;
  // The back-off after failed request n of a file's registration, status query or
  // initialisation, and the registration's wait after an HTTP 429.
  std::function<async::Task<void>(std::uint32_t)> file_backoff = &async::sleep_retry_backoff;
  std::chrono::steady_clock::duration registration_throttle_wait = std::chrono::seconds(30);
  std::function<async::Task<void>(async::Clock::duration)> file_sleep = &async::sleep;
};

// async::retry's waits taken by a back-off hook of the tuning, which is told the number of the
// failed attempt: the k-th wait follows failed attempt k.
std::function<async::Task<void>(async::Clock::duration)> backoff_by_attempt(
    std::function<async::Task<void>(std::uint32_t)> backoff);

// What every step of a session reads, set up once by its caller and passed by reference: the
// service client, the session's progress context, the stop flag, the state file and the waits.
struct UploadRun {
  std::shared_ptr<api::ApiClient> client;
  std::shared_ptr<progress::TransferContext> context;
  StopFlag stop;
  std::filesystem::path state_path;  // where `state` of run_upload_session is saved
  UploadSessionTuning tuning;
};

// Runs the session of `state` over `files` (entry i of files belongs to entry i of state.files;
// a state with a transferId also has its senderToken and slug). On return `state` holds the
// latest state of every file, whatever the outcome. With `finalize` off (watch batches) no
// finalize is sent and the link is empty. Errors: the first failure of a file in completion
// order, or the creation's, confirmation's, save's or finalize's error. run, files and state
// must stay alive until the returned task has finished.
async::Task<Result<UploadOutcome>> run_upload_session(const UploadRun& run,
                                                      const std::vector<SelectedFile>& files,
                                                      const FinalizeOptions& finalizeOptions,
                                                      UploadResumeState& state, bool finalize);

}  // namespace tovrel::upload
