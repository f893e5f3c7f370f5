#include "core/upload/upload_session.hpp"

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/api/resource_id.hpp"
#include "core/api/transfers.hpp"
#include "core/api/upload_calls.hpp"
#include "core/async/mutex.hpp"
#include "core/async/own_strand.hpp"
#include "core/async/retry.hpp"
#include "core/limits/transfer_limits.hpp"
#include "core/upload/file_upload.hpp"
#include "core/upload/upload_journal.hpp"

namespace tovrel::upload {

namespace {

namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;

inline constexpr std::uint32_t kMaxFinalizeRequests = 5;

constexpr std::string_view kIdentityChanged = "server changed the resumed transfer identity";

// What the files of one session share while they upload. Every member but the two locks' guarded
// values is touched only on the session's strand.
struct FilePhase {
  // The caller's, not copies: the caller awaits drive_files, which waits for every file.
  const UploadRun* run = nullptr;
  const std::vector<SelectedFile>* files = nullptr;
  bool finalize = false;

  async::AsyncMutex live_lock;
  UploadResumeState live_state;
  UploadResumeState state_template;  // the state without files
  async::AsyncMutex confirmation_lock;
  SteadyClock::time_point last_confirmation;
  bool skip_remaining_files = false;

  // The files' failures in the order they finished; a success leaves nothing to keep.
  std::vector<CoreError> failures;
  std::size_t in_flight = 0;
  // One per file: a session dropped by its caller cuts the files in flight through them.
  std::vector<std::unique_ptr<asio::cancellation_signal>> cuts;
  std::vector<bool> running;
  std::size_t next = 0;  // the next file to start
  bool dropped = false;
  bool finished_pending = false;           // the last file finished since the driver last looked
  std::optional<asio::steady_timer> wake;  // the driver's wait; cancelled when the last finishes
  std::optional<async::Executor> strand;   // the session's strand, where files start and finish
};

// A starting file confirms the transfer again once the last confirmation is older than the
// limit, so that its sender token is fresh; one file at a time does so.
async::Task<VoidResult> refresh_sender_token(std::shared_ptr<FilePhase> phase) {
  async::AsyncMutex::Guard confirmation = co_await phase->confirmation_lock.lock();
  const UploadRun& run = *phase->run;
  if (SteadyClock::now() - phase->last_confirmation <= run.tuning.confirmation_max_age) {
    co_return VoidResult{};
  }
  // The state lock is held across the request and the save, so that no journal line falls
  // between the save and its removal of the journal.
  async::AsyncMutex::Guard live = co_await phase->live_lock.lock();
  UploadResumeState& state = phase->live_state;
  Result<api::CreateTransferResp> reply =
      co_await api::create_transfer(run.client, state.creationRequestId, run.tuning.creation_sleep);
  if (!reply) {
    phase->skip_remaining_files = true;
    co_return fail(std::move(reply.error()));
  }
  if (!state.transferId || reply->transferId != *state.transferId) {
    phase->skip_remaining_files = true;
    co_return fail(CoreError::other(std::string(kIdentityChanged)));
  }
  state.senderToken = std::move(reply->senderToken);
  if (VoidResult saved = co_await persist_upload_resume_state(run.state_path, state); !saved) {
    co_return fail(std::move(saved.error()));
  }
  phase->last_confirmation = SteadyClock::now();
  co_return VoidResult{};
}

async::Task<VoidResult> run_session_file(std::shared_ptr<FilePhase> phase, std::size_t index) {
  if (phase->skip_remaining_files) {
    co_return fail(CoreError::cancelled());
  }
  if (phase->finalize) {
    if (VoidResult fresh = co_await refresh_sender_token(phase); !fresh) {
      co_return fresh;
    }
  }
  const progress::TransferContext& session = *phase->run->context;
  FileUpload file{index, (*phase->files)[index], phase->state_template, nullptr};
  {
    async::AsyncMutex::Guard live = co_await phase->live_lock.lock();
    file.state.route = phase->live_state.route;
    file.state.senderToken = phase->live_state.senderToken;
    file.state.files.push_back(phase->live_state.files[index]);
  }
  file.context = progress::new_transfer_context(session.sink, session.task_id, session.kind,
                                                file.file.size, 1);
  file.context->limits = session.limits;
  file.context->metrics = session.metrics;
  file.context->parent = phase->run->context;
  VoidResult done = co_await upload_file(*phase->run, file, phase->live_lock, phase->live_state);
  if (!done) {
    phase->skip_remaining_files = true;
  }
  co_return done;
}

void file_finished(const std::shared_ptr<FilePhase>& phase, std::size_t index,
                   std::exception_ptr thrown, VoidResult result);

// Starts the files in order while fewer than kMaxSessionFilesInFlight run. On the strand: from
// the driver, and from each file's end, so that a finished file's place is taken at once
// without waking the driver.
void start_files(const std::shared_ptr<FilePhase>& phase) {
  while (!phase->dropped && phase->next < phase->files->size() &&
         phase->in_flight < kMaxSessionFilesInFlight) {
    const std::size_t index = phase->next++;
    ++phase->in_flight;
    phase->running[index] = true;
    const async::Executor& strand = *phase->strand;
    asio::co_spawn(
        strand, run_session_file(phase, index),
        asio::bind_cancellation_slot(
            phase->cuts[index]->slot(),
            asio::bind_executor(strand, [phase, index](std::exception_ptr e, VoidResult r) {
              file_finished(phase, index, e, std::move(r));
            })));
  }
}

void file_finished(const std::shared_ptr<FilePhase>& phase, std::size_t index,
                   std::exception_ptr thrown, VoidResult result) {
  phase->running[index] = false;
  if (thrown) {
    try {
      std::rethrow_exception(thrown);
    } catch (const std::exception& e) {
      result = fail(CoreError::other(std::string("upload task panicked: ") + e.what()));
    } catch (...) {
      result = fail(CoreError::other("upload task panicked: unknown exception"));
    }
    phase->skip_remaining_files = true;
  }
  if (!result) {
    phase->failures.push_back(std::move(result.error()));
  }
  --phase->in_flight;
  start_files(phase);
  // The driver waits for ticks and for the end of the last file only.
  if (phase->in_flight == 0) {
    phase->finished_pending = true;
    phase->wake->cancel();
  }
}

// Runs on the session's strand: starts the files in order with at most kMaxSessionFilesInFlight
// at once, samples progress on every tick, and returns when every file has finished. When its
// caller drops the session (Asio cancellation) it starts no further file, cuts the files in
// flight and still waits for them: they point into the phase and hold permits and slots.
async::Task<void> drive_files(std::shared_ptr<FilePhase> phase) {
  co_await asio::this_coro::throw_if_cancelled(false);
  const async::Executor strand = co_await asio::this_coro::executor;
  phase->strand.emplace(strand);
  phase->wake.emplace(strand);
  phase->running.assign(phase->files->size(), false);
  for (std::size_t i = 0; i < phase->files->size(); ++i) {
    phase->cuts.push_back(std::make_unique<asio::cancellation_signal>());
  }
  const SteadyClock::duration period = std::max<SteadyClock::duration>(
      phase->run->tuning.sample_period, std::chrono::milliseconds(1));
  SteadyClock::time_point next_tick = SteadyClock::now();
  while ((!phase->dropped && phase->next < phase->files->size()) || phase->in_flight > 0) {
    if (!phase->dropped && (co_await asio::this_coro::cancellation_state).cancelled() !=
                               asio::cancellation_type::none) {
      phase->dropped = true;
      for (std::size_t i = 0; i < phase->files->size(); ++i) {
        if (phase->running[i]) {
          phase->cuts[i]->emit(asio::cancellation_type::terminal);
        }
      }
      continue;
    }
    start_files(phase);
    const SteadyClock::time_point now = SteadyClock::now();
    if (now >= next_tick) {
      progress::sample_transfer_progress(*phase->run->context);
      // A late tick is not made up for: the next one falls on the next step after now.
      next_tick += ((now - next_tick) / period + 1) * period;
    }
    if (phase->finished_pending) {
      phase->finished_pending = false;
      continue;
    }
    phase->wake->expires_at(next_tick);
    boost::system::error_code ignored;
    co_await phase->wake->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  phase->wake.reset();
  phase->strand.reset();
}

// Creates the transfer, or confirms it by its creationRequestId, and saves what came back.
async::Task<VoidResult> ensure_transfer(const UploadRun& run, UploadResumeState& state,
                                        bool finalize) {
  if (state.transferId && (!finalize || state.finalizeAttempted)) {
    co_return VoidResult{};
  }
  Result<api::CreateTransferResp> reply =
      co_await api::create_transfer(run.client, state.creationRequestId, run.tuning.creation_sleep);
  if (!reply) {
    co_return fail(std::move(reply.error()));
  }
  if (state.transferId && reply->transferId != *state.transferId) {
    co_return fail(CoreError::other(std::string(kIdentityChanged)));
  }
  // The id goes into request paths of this and later runs.
  if (VoidResult valid = api::check_resource_id(reply->transferId); !valid) {
    co_return fail(std::move(valid.error()));
  }
  state.transferId = std::move(reply->transferId);
  state.senderToken = std::move(reply->senderToken);
  state.slug = std::move(reply->slug);
  co_return co_await persist_upload_resume_state(run.state_path, state);
}

bool clears_finalize_attempt(const CoreError& e) {
  if (!e.is(CoreError::Kind::Api)) {
    return false;
  }
  return (e.status == 422 && e.code == "TRANSACTIONAL_EMAIL_DISABLED") ||
         (e.status == 400 && (e.code == "INVALID_EXPIRY" || e.code == "FINALIZE_OPTIONS_INVALID"));
}

async::Task<Result<UploadOutcome>> finalize_session(const UploadRun& run,
                                                    const FinalizeOptions& options,
                                                    UploadResumeState& state, std::string slug) {
  progress::report_progress(*run.context, progress::phase::finalizing, true);
  progress::UploadStageGuard stage = progress::begin_upload_stage(*run.context, "finalize");
  Result<std::string> digest =
      compute_finalize_body_digest(options.bodyBytes, state.creationRequestId);
  if (!digest) {
    co_return fail(std::move(digest.error()));
  }
  if (!state.finalizeBodySha256 || *state.finalizeBodySha256 != *digest) {
    co_return fail(CoreError::other("resume finalize intent changed after upload began"));
  }
  if (!state.transferId) {
    co_return fail(CoreError::other("resume state is missing transferId"));
  }
  if (!state.senderToken) {
    co_return fail(CoreError::other("resume state is missing senderToken"));
  }
  if (VoidResult valid = api::check_resource_id(*state.transferId); !valid) {
    co_return fail(std::move(valid.error()));
  }
  if (!state.finalizeAttempted) {
    // Saved first: a request that may reach the service must never be forgotten by a resume.
    state.finalizeAttempted = true;
    if (VoidResult saved = co_await persist_upload_resume_state(run.state_path, state); !saved) {
      co_return fail(std::move(saved.error()));
    }
  }
  const std::string transfer_id = *state.transferId;
  const std::string sender_token = *state.senderToken;
  async::RetryRule rule{.attempts = kMaxFinalizeRequests};
  rule.sleep = backoff_by_attempt(run.tuning.backoff);
  std::function<async::Task<Result<api::FinalizeResp>>(std::uint32_t)> attempt =
      [&run, &transfer_id, &sender_token, &options](std::uint32_t) {
        return api::finalize_transfer(run.client, transfer_id, sender_token, options.bodyValue);
      };
  Result<api::FinalizeResp> reply =
      co_await async::retry<api::FinalizeResp>(std::move(rule), std::move(attempt));
  if (reply) {
    UploadOutcome outcome;
    outcome.link = std::move(reply->url);
    outcome.slug = std::move(slug);
    co_return outcome;
  }
  if (clears_finalize_attempt(reply.error())) {
    // The service refused these options for good: a resume may send other ones.
    state.finalizeAttempted = false;
    if (VoidResult saved = co_await persist_upload_resume_state(run.state_path, state); !saved) {
      co_return fail(std::move(saved.error()));
    }
  }
  co_return fail(std::move(reply.error()));
}

}  // namespace

std::function<async::Task<void>(async::Clock::duration)> backoff_by_attempt(
    std::function<async::Task<void>(std::uint32_t)> backoff) {
  return [backoff = std::move(backoff), failed = std::uint32_t{0}](async::Clock::duration) mutable {
    return backoff(++failed);
  };
}

async::Task<Result<UploadOutcome>> run_upload_session(const UploadRun& run,
                                                      const std::vector<SelectedFile>& files,
                                                      const FinalizeOptions& finalizeOptions,
                                                      UploadResumeState& state, bool finalize) {
  if (files.size() != state.files.size()) {
    co_return fail(CoreError::other("upload session files do not match its state"));
  }
  if (VoidResult ensured = co_await ensure_transfer(run, state, finalize); !ensured) {
    co_return fail(std::move(ensured.error()));
  }
  const std::string slug = state.slug.value_or("");

  auto phase = std::make_shared<FilePhase>();
  phase->run = &run;
  phase->files = &files;
  phase->finalize = finalize;
  // The files' entries are held once, in live_state, for the whole session, and moved back.
  std::vector<UploadResumeFile> entries = std::move(state.files);
  state.files.clear();
  phase->state_template = state;
  state.files = std::move(entries);
  phase->live_state = std::move(state);
  phase->last_confirmation = SteadyClock::now();

  // The files share one strand, so at most one of them runs at any moment and the phase needs no
  // atomics; the part workers they spawn run on the worker threads.
  async::Task<void> driving = drive_files(phase);
  co_await async::on_own_strand(std::move(driving));
  // Every file has finished: no line follows until the session's next run.
  release_upload_journal(run.state_path);
  // Whatever the outcome: the caller saves or discards the latest ids and CRC-32 values.
  state = std::move(phase->live_state);
  if (phase->dropped) {
    co_return fail(CoreError::cancelled());
  }

  if (!phase->failures.empty()) {
    co_return fail(std::move(phase->failures.front()));
  }
  if (!finalize) {
    UploadOutcome outcome;
    outcome.slug = slug;
    co_return outcome;
  }
  co_return co_await finalize_session(run, finalizeOptions, state, slug);
}

}  // namespace tovrel::upload
