/*
 * Drives a watch: each pass scans the folder, picks the files that stayed the same over two scans
 * and were not yet sent with that identity, and uploads them in batches. Each batch is retried
 * after passing failures and runs as a resumable upload session whose state file is named after
 * the session's transfer id. The state is written before the upload and removed after it succeeds.
 * The two identity maps live only in run_watch_upload_loop and carry what one pass learned into
 * the next.
 */
#include "core/watch/upload_loop.hpp"

#include <exception>
#include <optional>
#include <utility>

#include "core/api/session_loader.hpp"
#include "core/async/runtime.hpp"
#include "core/async/until_stopped.hpp"
#include "core/base/saturating.hpp"
#include "core/base/unicode.hpp"
#include "core/base/uuid.hpp"
#include "core/platform/directories.hpp"
#include "core/progress/transfer_context.hpp"
#include "core/upload/finalize_options.hpp"
#include "core/upload/resume_rules.hpp"
#include "core/upload/resume_state.hpp"
#include "core/upload/upload_journal.hpp"

namespace tovrel::watch {

namespace {

// Gives Other "<what> task panicked: <text>", for example "watch source check task panicked: ..."
// when a blocking job ended abnormally.
CoreError task_panicked(std::string_view what, const std::string& text) {
  std::string out(what);
  out += " task panicked: ";
  out += text;
  return CoreError::other(std::move(out));
}

// The state of a batch that no earlier attempt saved: the watch transfer, the web route, and
// new ids for every file.
Result<upload::UploadResumeState> new_batch_state(std::string server_url,
                                                  const api::WatchSession& session,
                                                  std::vector<upload::UploadFileIdentity> ids) {
  upload::UploadResumeState state;
  try {
    // A throw from the id generator becomes a failed result through core_error_from_io_text
    // instead of propagating.
    state.creationRequestId = new_uuid_v4();
  } catch (const std::exception& e) {
    return fail(core_error_from_io_text(e.what()));
  }
  Result<std::vector<upload::UploadResumeFile>> files =
      upload::make_upload_request_ids(std::move(ids));
  if (!files) {
    return fail(std::move(files.error()));
  }
  state.version = upload::kUploadResumeVersion;
  state.serverUrl = std::move(server_url);
  state.transferId = session.transferId;
  state.senderToken = session.senderToken;
  state.slug = session.slug;
  state.route = "web";
  state.finalizeAttempted = false;
  state.updatedUnixMillis = upload::unix_millis_now();
  state.files = std::move(*files);
  return state;
}

// The saved state of an earlier attempt of this batch, its journal applied; none when there is
// nothing to read.
async::Task<Result<std::optional<upload::UploadResumeState>>> saved_batch_state(
    std::filesystem::path path, std::size_t file_count) {
  // The size limit for the document follows from the file count and is fixed before the blocking
  // read; the lambda takes its own copy of the path.
  auto read = [path, limit = upload::upload_resume_state_limit(file_count)] {
    return upload::read_upload_state_document(path, limit);
  };
  auto document = co_await async::run_blocking(std::move(read));
  // Whatever keeps the file from being read starts the batch afresh.
  if (!document || !*document || !**document) {
    co_return std::optional<upload::UploadResumeState>();
  }
  // A document that was read but is not a valid state is an error, not a fresh start.
  Result<upload::UploadResumeState> state = upload::read_upload_resume_state(***document);
  if (!state) {
    co_return fail(std::move(state.error()));
  }
  // Applies the journal's records on top of the saved document, so that the state reflects later
  // progress.
  if (VoidResult replayed = co_await upload::replay_upload_journal(path, *state); !replayed) {
    co_return fail(std::move(replayed.error()));
  }
  co_return std::optional<upload::UploadResumeState>(std::move(*state));
}

// One batch, repeated after a passing failure until it succeeds, fails for good or is stopped.
async::Task<VoidResult> upload_batch(const WatchLoopArgs& args,
                                     const std::vector<upload::SelectedFile>& files) {
  for (;;) {
    async::Task<VoidResult> attempt = run_watch_batch(args, files);
    VoidResult done = co_await async::until_stopped(std::move(attempt), args.stop);
    // Success, or an error that is_retried_batch_error rejects, ends the batch at once; only
    // passing errors lead to another attempt.
    if (done || !is_retried_batch_error(done.error())) {
      co_return done;
    }
    // A stop during or right at the end of the retry pause gives Cancelled, which
    // run_watch_upload_loop takes as a quiet end.
    if (VoidResult waited = co_await async::wait_unless_stopped(args.timing.batch_retry, args.stop);
        !waited || args.stop.is_set()) {
      co_return fail(CoreError::cancelled());
    }
  }
}

}  // namespace

// A file is ready only when this scan and the previous one show the same identity for its name,
// and that identity differs from the one recorded at upload. For example, a file seen with size 10
// in scans 1 and 2 is ready after scan 2; if it later grows to 12, it is ready again only once two
// scans in a row show 12.
std::vector<upload::SelectedFile> take_ready_files(const std::vector<WatchScanEntry>& scan,
                                                   WatchIdentities& last_scan,
                                                   const WatchIdentities& uploaded_files) {
  std::vector<upload::SelectedFile> ready;
  WatchIdentities seen_now;
  seen_now.reserve(scan.size());
  for (const WatchScanEntry& entry : scan) {
    const std::string& name = entry.file.relativePath;
    const auto before = last_scan.find(name);
    const auto uploaded = uploaded_files.find(name);
    const bool settled = before != last_scan.end() && before->second == entry.identity;
    const bool sent = uploaded != uploaded_files.end() && uploaded->second == entry.identity;
    if (settled && !sent) {
      ready.push_back(entry.file);
    }
    seen_now.insert_or_assign(name, entry.identity);
  }
  // Replacing the map drops names missing from this scan, so a file that comes back has to wait
  // through another scan before it is ready.
  last_scan = std::move(seen_now);
  return ready;
}

std::filesystem::path watch_batch_state_path(const std::filesystem::path& config_dir,
                                             std::string_view transfer_id) {
  std::string name(transfer_id);
  name += ".json";
  // Transfer id "abc" gives config_dir / kWatchUploadsFolder / "abc.json".
  return config_dir / kWatchUploadsFolder / name;
}

bool is_retried_batch_error(const CoreError& e) {
  if (e.is(CoreError::Kind::Network)) {
    return true;
  }
  // Status 401 is retried here, along with Network, 429 and every status from 500 up.
  return e.is(CoreError::Kind::Api) && (e.status == 401 || e.status == 429 || e.status >= 500);
}

async::Task<VoidResult> run_watch_batch(const WatchLoopArgs& args,
                                        std::vector<upload::SelectedFile> files) {
  // The session is copied once per attempt, so the whole attempt uses one sender token.
  const api::WatchSession copy = co_await args.session->copy();
  const std::filesystem::path config_dir = args.api->authStore->config_dir();
  auto create_folder = [folder = config_dir / kWatchUploadsFolder] {
    // The folder is created with mode 0700.
    return platform::create_directories(folder, 0700);
  };
  auto created = co_await async::run_blocking(std::move(create_folder));
  // The first layer is the blocking job itself; the second is the creation's own result.
  if (!created) {
    co_return fail(task_panicked("watch folder creation", created.error()));
  }
  if (!*created) {
    co_return fail(std::move(created->error()));
  }
  // The path depends only on the transfer id, so a state left by an earlier attempt is found again
  // here.
  const std::filesystem::path state_path = watch_batch_state_path(config_dir, copy.transferId);

  // The lambda copies the file list, so the blocking job owns its input.
  auto check = [files] { return upload::check_upload_source(files); };
  auto checked = co_await async::run_blocking(std::move(check));
  if (!checked) {
    co_return fail(task_panicked("watch source check", checked.error()));
  }
  if (!*checked) {
    co_return fail(std::move(checked->error()));
  }
  std::vector<upload::UploadFileIdentity> identities = std::move(**checked);

  // A watch sends no upload option: title and password went with the session request.
  const upload::UploadOptions no_options;
  Result<upload::FinalizeOptions> finalize_options = upload::build_finalize_options(no_options);
  if (!finalize_options) {
    co_return fail(std::move(finalize_options.error()));
  }

  Result<std::optional<upload::UploadResumeState>> saved =
      co_await saved_batch_state(state_path, files.size());
  if (!saved) {
    co_return fail(std::move(saved.error()));
  }
  upload::UploadResumeState state;
  if (*saved) {
    state = std::move(**saved);
    // A saved state from another transfer, or one listing different files, cannot be continued,
    // and the batch fails with kWatchSourceChanged.
    if (state.transferId != copy.transferId || !upload::lists_the_same_files(state, identities)) {
      co_return fail(CoreError::other(std::string(kWatchSourceChanged)));
    }
  } else {
    std::string server_url = co_await api::get_server_url(args.api);
    Result<upload::UploadResumeState> fresh =
        new_batch_state(std::move(server_url), copy, std::move(identities));
    if (!fresh) {
      co_return fail(std::move(fresh.error()));
    }
    state = std::move(*fresh);
  }
  // The heartbeat may have renewed the token since an earlier attempt saved the state.
  state.senderToken = copy.senderToken;
  // The state is written before any upload, so a failed attempt leaves something the next attempt
  // can resume.
  if (VoidResult persisted = co_await upload::persist_upload_resume_state(state_path, state);
      !persisted) {
    co_return fail(std::move(persisted.error()));
  }

  std::uint64_t total = 0;
  for (const upload::SelectedFile& file : files) {
    // The saturating add keeps a huge total from wrapping around.
    total = saturating_add(total, file.size);
  }
  std::shared_ptr<progress::TransferContext> context = progress::new_run_context(
      args.sink, args.taskId, "upload", total, files.size(), args.api->limits);

  const upload::UploadRun run{args.api, std::move(context), args.stop, state_path,
                              args.sessionTuning};
  Result<upload::UploadOutcome> uploaded =
      co_await upload::run_upload_session(run, files, *finalize_options, state, false);
  if (!uploaded) {
    co_return fail(std::move(uploaded.error()));
  }
  // The state file is removed only after a successful upload, and the result of that removal is
  // the batch's result.
  co_return co_await upload::remove_upload_state(state_path);
}

async::Task<VoidResult> run_watch_upload_loop(WatchLoopArgs args) {
  WatchIdentities last_scan;
  WatchIdentities uploaded_files;
  const std::string watched = utf8_lossy(args.folder.native());
  for (;;) {
    if (args.stop.is_set()) {
      co_return VoidResult{};
    }
    // A server URL that differs from the one kept at the start ends the loop as Unauthenticated;
    // this is checked before each scan.
    if (co_await api::get_server_url(args.api) != args.keptServerUrl) {
      co_return fail(CoreError::unauthenticated());
    }
    progress::emit_status_event(*args.sink, args.taskId, "upload", progress::phase::watching, watched);

    Result<std::vector<WatchScanEntry>> scan = co_await scan_watch_roots_task(args.folder);
    if (!scan) {
      co_return fail(std::move(scan.error()));
    }
    const std::vector<upload::SelectedFile> ready =
        take_ready_files(*scan, last_scan, uploaded_files);

    // Slices the ready list into batches of at most kMaxWatchBatchFiles; if the limit were 100,
    // 250 ready files would go as 0–100, 100–200 and 200–250.
    for (std::size_t start = 0; start < ready.size(); start += kMaxWatchBatchFiles) {
      if (args.stop.is_set()) {
        co_return VoidResult{};
      }
      const std::size_t end = std::min(ready.size(), start + kMaxWatchBatchFiles);
      const std::vector<upload::SelectedFile> batch(ready.begin() + static_cast<long>(start),
                                                    ready.begin() + static_cast<long>(end));
      if (VoidResult done = co_await upload_batch(args, batch); !done) {
        // Cancelled means a stop, which ends the loop successfully; any other error ends it with
        // that error.
        if (done.error().is(CoreError::Kind::Cancelled)) {
          co_return VoidResult{};
        }
        co_return done;
      }
      for (const upload::SelectedFile& file : batch) {
        // last_scan now holds this pass's identities, so each file is recorded with the identity
        // it had when it was picked, and only after its batch succeeded.
        if (auto seen = last_scan.find(file.relativePath); seen != last_scan.end()) {
          uploaded_files.insert_or_assign(file.relativePath, seen->second);
        }
      }
    }

    // Waits after_pass before the next scan; a stop during that wait ends the loop successfully.
    if (VoidResult waited = co_await async::wait_unless_stopped(args.timing.after_pass, args.stop);
        !waited) {
      co_return VoidResult{};
    }
  }
}

}  // namespace tovrel::watch
