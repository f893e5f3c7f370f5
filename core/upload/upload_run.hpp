#pragma once
// One push from the selected files to a finished, saved or discarded session state: the options
// and sources checked, the resume lock taken, a saved state chosen (or made and saved before any
// network call), the upload session run, and the saved state settled by its result. The lock is
// held from the scan to the end and released on every path.

#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "core/api/api_client.hpp"
#include "core/async/task.hpp"
#include "core/base/error.hpp"
#include "core/base/stop_flag.hpp"
#include "core/progress/transfer_context.hpp"
#include "core/upload/finalize_options.hpp"
#include "core/upload/resume_state.hpp"
#include "core/upload/upload_session.hpp"
#include "core/upload/upload_source.hpp"

namespace tovrel::upload {

// Inside the configuration directory: state files, their journals and the resume lock files.
inline constexpr std::string_view kUploadSessionsFolder = "upload-sessions";

// Saved states exist for these files, but none may take the current options.
inline constexpr std::string_view kUploadOptionsDiffer =
    "upload options differ from a transfer whose finalization may already have succeeded; retry "
    "with the exact original title, message, password, sender, recipients, and expiry, or start a "
    "new transfer";

// A saved state that this push may continue, its journal already replayed.
struct ResumeCandidate {
  std::filesystem::path path;
  UploadResumeState state;
};

// Whether a folder entry may be a state file: the text after the name's last "." is exactly
// "json", and that "." is not the name's first character.
bool is_upload_state_file_name(std::string_view name);

// The candidate rules, in order: version and digest, canonical creation request id, canonical
// file ids with names and paths, route, the slug's consistency with the transfer values, the
// server URL, the very same files; and every service id that would name a request path well
// formed.
bool is_resume_candidate(const UploadResumeState& state, std::string_view serverUrl,
                         const std::vector<UploadFileIdentity>& identities);

// Reads every state file of the folder (bounded by the state reader's limit for this many
// files), keeps the candidates, replays each one's journal and orders them newest first
// (stable: equal times keep the listing's order). Unreadable and malformed files, and states
// that break a rule, are skipped; a failing listing or replay ends the scan. Blocking.
Result<std::vector<ResumeCandidate>> scan_resume_candidates(
    const std::filesystem::path& folder, std::string_view serverUrl,
    const std::vector<UploadFileIdentity>& identities);

// The session a push runs.
struct ChosenSession {
  std::filesystem::path path;
  UploadResumeState state;
};

// First match wins: the exact continuation (unchanged, not saved); the first re-keyable one
// (re-keyed and saved); a refusal with kUploadOptionsDiffer when candidates exist; else a new
// state saved under a fresh name in folder.
async::Task<Result<ChosenSession>> choose_upload_session(
    std::vector<ResumeCandidate> candidates, std::filesystem::path folder, std::string serverUrl,
    const FinalizeOptions& finalizeOptions, std::vector<UploadFileIdentity> identities);

// The saved state by the session's result: success deletes the state file and its journal;
// Cancelled saves it (the save's error, if any, replaces Cancelled); an error that
// should_keep_resume_state keeps saves it; any other aborts the unfinished uploads on the
// service and deletes the state file and its journal. Returns the run's result. state must stay
// alive until the returned task has finished.
async::Task<Result<UploadOutcome>> settle_upload_session(Result<UploadOutcome> sessionResult,
                                                         std::filesystem::path statePath,
                                                         UploadResumeState& state,
                                                         std::shared_ptr<api::ApiClient> client);

// One DELETE per file that has an upload id and no CRC-32, when the state names its transfer
// and sender token; ids that may not name a path are skipped, failures ignored, nothing retried.
async::Task<void> abort_unfinished_uploads(std::shared_ptr<api::ApiClient> client,
                                           const UploadResumeState& state);

// The waits of a run; the program always uses the defaults.
struct UploadRunTuning {
  UploadSessionTuning session;
};

// The whole push. Errors before the lock is taken touch no saved state.
async::Task<Result<UploadOutcome>> run_upload(std::shared_ptr<api::ApiClient> client,
                                              const UploadOptions& options,
                                              const std::vector<SelectedFile>& files,
                                              std::shared_ptr<progress::TransferContext> context,
                                              StopFlag stop, UploadRunTuning tuning = {});

}  // namespace tovrel::upload
