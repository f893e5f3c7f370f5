/*
 * Finds or creates the saved state of an upload session, runs the session, then keeps or removes
 * that state. run_upload checks the options and files, creates the sessions folder and takes a
 * lock named from the server URL and file identities, and keeps it until the session is settled.
 * Under the lock, scan_resume_candidates reads every state file that matches this server and file
 * list, replays its journal and sorts the results newest first. choose_upload_session then picks,
 * rekeys or creates a state, saving it before the session runs. settle_upload_session decides from
 * the session's result whether to save, discard or abort.
 */
#include "core/upload/upload_run.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "core/api/resource_id.hpp"
#include "core/api/session_loader.hpp"
#include "core/api/upload_calls.hpp"
#include "core/async/runtime.hpp"
#include "core/base/uuid.hpp"
#include "core/platform/durable_fs.hpp"
#include "core/upload/resume_lock.hpp"
#include "core/upload/resume_rules.hpp"
#include "core/upload/upload_journal.hpp"

namespace tovrel::upload {

namespace {

// Accepts exactly 64 characters, each a digit or a lower-case a-f. Upper-case hex is refused.
bool is_lower_hex_digest(const std::optional<std::string>& text) {
  if (!text || text->size() != 64) {
    return false;
  }
  return std::all_of(text->begin(), text->end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Version 2 must carry a digest. Version 1 must record hadPassword and carry neither a digest nor
// a finalize attempt. Every other version is refused.
bool has_version_and_digest(const UploadResumeState& state) {
  if (state.version == 2) {
    return is_lower_hex_digest(state.finalizeBodySha256);
  }
  if (state.version == 1) {
    return state.hadPassword.has_value() && !state.finalizeBodySha256 && !state.finalizeAttempted;
  }
  return false;
}

// Without a slug no transfer exists yet, so there must be no transfer values, no finalize attempt
// and no per-file upload id or CRC. With a slug, the transfer id, sender token and slug must all
// be non-empty. After a finalize attempt, every file must have its CRC.
bool has_transfer_values_that_agree(const UploadResumeState& state) {
  if (!state.slug) {
    if (state.transferId || state.senderToken || state.finalizeAttempted) {
      return false;
    }
    return std::none_of(state.files.begin(), state.files.end(), [](const UploadResumeFile& f) {
      return f.uploadId.has_value() || f.completedCrc32.has_value();
    });
  }
  if (!state.transferId || !state.senderToken || state.transferId->empty() ||
      state.senderToken->empty() || state.slug->empty()) {
    return false;
  }
  if (state.finalizeAttempted) {
    return std::all_of(state.files.begin(), state.files.end(),
                       [](const UploadResumeFile& f) { return f.completedCrc32.has_value(); });
  }
  return true;
}

// An exception from new_uuid_v4 is turned into a CoreError built from its message, so the
// coroutine callers never see it thrown.
Result<std::string> fresh_uuid() {
  try {
    return new_uuid_v4();
  } catch (const std::exception& e) {
    return fail(core_error_from_io_text(e.what()));
  }
}

}  // namespace

// Examples: "a.json" gives true; ".json" gives false because its only dot is first; "a.json.tmp"
// and "json" give false.
bool is_upload_state_file_name(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "json";
}

bool is_resume_candidate(const UploadResumeState& state, std::string_view serverUrl,
                         const std::vector<UploadFileIdentity>& identities) {
  // The cheap structural checks run first; the comparison of the file list with the identities
  // comes last.
  if (!has_version_and_digest(state) || !is_canonical_uuid(state.creationRequestId)) {
    return false;
  }
  for (const UploadResumeFile& file : state.files) {
    if (!is_canonical_uuid(file.fileId) || !is_canonical_uuid(file.planRequestId) ||
        file.canonicalPath.empty() || file.name.empty()) {
      return false;
    }
  }
  if (state.route != "web" && state.route != "desktop") {
    return false;
  }
  // Ids that may not name a request path are never sent, and such a state could not be saved.
  return has_transfer_values_that_agree(state) && has_valid_resource_ids(state) &&
         state.serverUrl == serverUrl && lists_the_same_files(state, identities);
}

Result<std::vector<ResumeCandidate>> scan_resume_candidates(
    const std::filesystem::path& folder, std::string_view serverUrl,
    const std::vector<UploadFileIdentity>& identities) {
  // The read limit grows with the number of files, so a state for more files may be larger.
  const std::size_t limit = upload_resume_state_limit(identities.size());
  std::vector<ResumeCandidate> candidates;
  std::error_code ec;
  // A folder that cannot be opened fails the scan. An error while iterating stops the loop and
  // fails the scan too, dropping the candidates already found.
  std::filesystem::directory_iterator entries(folder, ec);
  if (ec) {
    return fail(core_error_from_io(ec));
  }
  for (; entries != std::filesystem::directory_iterator(); entries.increment(ec)) {
    if (ec) {
      break;
    }
    const std::filesystem::path& path = entries->path();
    if (!is_upload_state_file_name(path.filename().native())) {
      continue;
    }
    auto document = read_upload_state_document(path, limit);
    // A file that cannot be read, or that yields no document, is skipped rather than failing the
    // scan.
    if (!document || !*document) {
      continue;
    }
    auto state = read_upload_resume_state(**document);
    // The parsed document is freed before the journal replay, so only one state's text is held at
    // a time.
    document->reset();
    if (!state || !is_resume_candidate(*state, serverUrl, identities)) {
      continue;
    }
    // Unlike an unreadable state, a journal that fails to replay fails the whole scan.
    if (auto replayed = replay_upload_journal_blocking(path, *state); !replayed) {
      return fail(std::move(replayed.error()));
    }
    candidates.push_back(ResumeCandidate{path, std::move(*state)});
  }
  if (ec) {
    return fail(core_error_from_io(ec));
  }
  // Newest first by updatedUnixMillis. stable_sort keeps directory order among equal times.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const ResumeCandidate& a, const ResumeCandidate& b) {
                     return a.state.updatedUnixMillis > b.state.updatedUnixMillis;
                   });
  return candidates;
}

async::Task<Result<ChosenSession>> choose_upload_session(
    std::vector<ResumeCandidate> candidates, std::filesystem::path folder, std::string serverUrl,
    const FinalizeOptions& finalizeOptions, std::vector<UploadFileIdentity> identities) {
  for (ResumeCandidate& candidate : candidates) {
    // An exact match on the finalize digest wins first. A digest error in this pass only skips the
    // candidate.
    auto digest =
        compute_finalize_body_digest(finalizeOptions.bodyBytes, candidate.state.creationRequestId);
    if (digest && candidate.state.finalizeBodySha256 == *digest) {
      co_return ChosenSession{std::move(candidate.path), std::move(candidate.state)};
    }
  }
  // Second pass: the first candidate that may be rekeyed takes the current digest and version. It
  // is saved before it is returned, so a crash afterwards still leaves the new key on disk.
  for (ResumeCandidate& candidate : candidates) {
    if (!may_rekey_resume_state(candidate.state)) {
      continue;
    }
    auto digest =
        compute_finalize_body_digest(finalizeOptions.bodyBytes, candidate.state.creationRequestId);
    if (!digest) {
      co_return fail(std::move(digest.error()));
    }
    ChosenSession chosen{std::move(candidate.path), std::move(candidate.state)};
    chosen.state.finalizeBodySha256 = std::move(*digest);
    chosen.state.finalizeAttempted = false;
    chosen.state.hadPassword.reset();
    chosen.state.version = kUploadResumeVersion;
    if (auto saved = co_await persist_upload_resume_state(chosen.path, chosen.state); !saved) {
      co_return fail(std::move(saved.error()));
    }
    co_return chosen;
  }
  // Candidates exist but none could be used. The run fails rather than starting a second session
  // for the same files.
  if (!candidates.empty()) {
    co_return fail(CoreError::other(std::string(kUploadOptionsDiffer)));
  }

  // A fresh session gets a new creation id, the digest bound to it, per-file request ids and a
  // random file name ending in ".json". It starts on the "desktop" route and is saved before the
  // upload begins.
  auto creation_request_id = fresh_uuid();
  if (!creation_request_id) {
    co_return fail(std::move(creation_request_id.error()));
  }
  auto digest = compute_finalize_body_digest(finalizeOptions.bodyBytes, *creation_request_id);
  if (!digest) {
    co_return fail(std::move(digest.error()));
  }
  auto entries = make_upload_request_ids(std::move(identities));
  if (!entries) {
    co_return fail(std::move(entries.error()));
  }
  auto name = fresh_uuid();
  if (!name) {
    co_return fail(std::move(name.error()));
  }
  *name += ".json";
  ChosenSession chosen{folder / *name, UploadResumeState{}};
  chosen.state.version = kUploadResumeVersion;
  chosen.state.serverUrl = std::move(serverUrl);
  chosen.state.creationRequestId = std::move(*creation_request_id);
  chosen.state.route = "desktop";
  chosen.state.finalizeBodySha256 = std::move(*digest);
  chosen.state.finalizeAttempted = false;
  chosen.state.updatedUnixMillis = unix_millis_now();
  chosen.state.files = std::move(*entries);
  if (auto saved = co_await persist_upload_resume_state(chosen.path, chosen.state); !saved) {
    co_return fail(std::move(saved.error()));
  }
  co_return chosen;
}

async::Task<void> abort_unfinished_uploads(std::shared_ptr<api::ApiClient> client,
                                           const UploadResumeState& state) {
  // Without a transfer id, a sender token or a well-formed transfer id there is nothing to abort.
  if (!state.transferId || !state.senderToken || !api::check_resource_id(*state.transferId)) {
    co_return;
  }
  for (const UploadResumeFile& file : state.files) {
    // Only started, unfinished files with a well-formed upload id are aborted. A failed abort is
    // ignored and the loop continues.
    if (!file.uploadId || file.completedCrc32 || !api::check_resource_id(*file.uploadId)) {
      continue;
    }
    auto aborted =
        co_await api::abort_upload(client, *state.transferId, *state.senderToken, *file.uploadId);
    (void)aborted;
  }
}

async::Task<Result<UploadOutcome>> settle_upload_session(Result<UploadOutcome> sessionResult,
                                                         std::filesystem::path statePath,
                                                         UploadResumeState& state,
                                                         std::shared_ptr<api::ApiClient> client) {
  // Success removes the state and its journal; a failure to remove them does not change the
  // result.
  if (sessionResult) {
    co_await discard_upload_state(std::move(statePath));
    co_return sessionResult;
  }
  // A stop is never a reason to give the transfer up: it is tested before the keep rule.
  if (sessionResult.error().is(CoreError::Kind::Cancelled)) {
    // After a stop, a failed save replaces the Cancelled error.
    if (auto saved = co_await persist_upload_resume_state(std::move(statePath), state); !saved) {
      co_return fail(std::move(saved.error()));
    }
    co_return sessionResult;
  }
  // Under the keep rule, a failed save is ignored and the session's own error is returned.
  if (should_keep_resume_state(state.finalizeAttempted, sessionResult.error())) {
    auto saved = co_await persist_upload_resume_state(std::move(statePath), state);
    (void)saved;
    co_return sessionResult;
  }
  // Otherwise the transfer is given up: unfinished uploads are aborted first, then the state is
  // discarded.
  co_await abort_unfinished_uploads(std::move(client), state);
  co_await discard_upload_state(std::move(statePath));
  co_return sessionResult;
}

async::Task<Result<UploadOutcome>> run_upload(std::shared_ptr<api::ApiClient> client,
                                              const UploadOptions& options,
                                              const std::vector<SelectedFile>& files,
                                              std::shared_ptr<progress::TransferContext> context,
                                              StopFlag stop, UploadRunTuning tuning) {
  progress::report_progress(*context, progress::phase::preparing, true);
  // The stop flag is checked only here, before any work; later stops are left to the session.
  if (stop.is_set()) {
    co_return fail(CoreError::cancelled());
  }
  auto finalize_options = build_finalize_options(options);
  if (!finalize_options) {
    co_return fail(std::move(finalize_options.error()));
  }
  std::string server_url = co_await api::get_server_url(client);
  auto identities = check_upload_source(files);
  if (!identities) {
    co_return fail(std::move(identities.error()));
  }

  std::filesystem::path folder = client->authStore->path_of(kUploadSessionsFolder);
  auto create_folder = [folder] { return create_upload_sessions_folder(folder); };
  if (auto created = co_await async::run_blocking_result(std::move(create_folder)); !created) {
    co_return fail(std::move(created.error()));
  }
  auto lock_name = compute_upload_lock_identity(server_url, *identities);
  if (!lock_name) {
    co_return fail(std::move(lock_name.error()));
  }
  auto lock = co_await acquire_upload_resume_lock_task(folder / *lock_name);
  if (!lock) {
    co_return fail(std::move(lock.error()));
  }

  // From here the lock is released on every way out, by its destructor at the latest.
  auto scan = [folder, server_url, ids = &*identities] {
    // A save killed halfway leaves its temporary file in the folder; each run sweeps them.
    platform::remove_stale_replace_temporaries(folder, "");
    return scan_resume_candidates(folder, server_url, *ids);
  };
  auto scanned = co_await async::run_blocking_result(std::move(scan));
  if (!scanned) {
    co_return fail(std::move(scanned.error()));
  }
  auto chosen = co_await choose_upload_session(std::move(*scanned), folder, server_url,
                                               *finalize_options, std::move(*identities));
  if (!chosen) {
    co_return fail(std::move(chosen.error()));
  }

  // The run uses the chosen path; the session updates chosen->state in place, and settling reads
  // the same object.
  const UploadRun run{client, std::move(context), std::move(stop), chosen->path,
                      std::move(tuning.session)};
  auto session_result =
      co_await run_upload_session(run, files, *finalize_options, chosen->state, true);
  auto settled = co_await settle_upload_session(std::move(session_result), chosen->path,
                                                chosen->state, std::move(client));
  // The lock is released only after settling, so no other run can read the state while it is being
  // saved or removed.
  lock->release();
  co_return settled;
}

}  // namespace tovrel::upload
