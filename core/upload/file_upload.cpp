#include "core/upload/file_upload.hpp"

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "core/api/api_client.hpp"
#include "core/api/resource_id.hpp"
#include "core/api/upload_calls.hpp"
#include "core/api/uploads.hpp"
#include "core/async/retry.hpp"
#include "core/base/crc32.hpp"
#include "core/limits/transfer_limits.hpp"
#include "core/progress/transfer_context.hpp"
#include "core/upload/source_hash.hpp"
#include "core/upload/upload_journal.hpp"
#include "core/upload/upload_plan.hpp"

namespace tovrel::upload {

namespace {

UploadFileIdentity identity_of(const UploadResumeFile& entry) {
  return {entry.canonicalPath, entry.name, entry.size, entry.modifiedUnixNanos};
}

bool is_route_refusal(const CoreError& e) {
  return e.is(CoreError::Kind::Api) && (e.status == 404 || e.status == 405);
}

// Storage's answer to content sent for an upload that is completed or aborted.
bool is_upload_gone_from_storage(const CoreError& e) {
  return e.is(CoreError::Kind::Api) && e.status == 404 && e.code == "PART_PUT_HTTP_404";
}

// The file counts as done with its whole size although no byte moved in this run.
void count_file_done(progress::TransferContext& context, std::uint64_t size) {
  progress::credit_done_bytes(context, size);
  progress::mark_file_done(context);
  progress::report_progress(context, progress::phase::transferring, true);
}

// The registration, idempotent by the entry's fileId: at most kMaxFileCallAttempts requests,
// the throttle wait after a 429 and the back-off after other transient errors.
async::Task<VoidResult> register_file(const UploadRun& run, const std::string& transfer_id,
                                      const std::string& sender_token,
                                      const UploadResumeFile& entry) {
  for (std::uint32_t attempt = 1;; ++attempt) {
    Result<api::RegisterFileResp> reply = co_await api::register_upload_file(
        run.client, transfer_id, sender_token, entry.fileId, entry.name, entry.size);
    if (reply) {
      if (reply->fileId != entry.fileId) {
        co_return fail(CoreError::other("server changed the idempotent file registration id"));
      }
      co_return VoidResult{};
    }
    if (attempt >= kMaxFileCallAttempts || !is_transient_error(reply.error())) {
      co_return fail(std::move(reply.error()));
    }
    if (reply.error().is(CoreError::Kind::Api) && reply.error().status == 429) {
      co_await run.tuning.file_sleep(run.tuning.registration_throttle_wait);
    } else {
      co_await run.tuning.file_backoff(attempt);
    }
  }
}

// The plan of an upload that an earlier run started. Neither the stop flag nor the upload pause
// holds it up: the status only reads what the service already has.
async::Task<Result<UploadPlan>> plan_of_started_upload(const UploadRun& run,
                                                       const UploadRoute& route,
                                                       const std::string& upload_id,
                                                       std::uint64_t size) {
  async::RetryRule rule{.attempts = kMaxFileCallAttempts};
  rule.sleep = backoff_by_attempt(run.tuning.file_backoff);
  std::function<async::Task<Result<api::UploadInitRaw>>(std::uint32_t)> attempt =
      [&run, &route, &upload_id](std::uint32_t) {
        return api::get_upload_status(run.client, route.upload_target(), upload_id);
      };
  Result<api::UploadInitRaw> raw =
      co_await async::retry<api::UploadInitRaw>(std::move(rule), std::move(attempt));
  if (!raw) {
    co_return fail(std::move(raw.error()));
  }
  co_return validate_upload_plan(std::move(*raw), size);
}

}  // namespace

async::Task<VoidResult> upload_file(const UploadRun& run, FileUpload& upload,
                                    async::AsyncMutex& live_lock, UploadResumeState& live_state) {
  const SelectedFile& file = upload.file;
  UploadResumeState& file_state = upload.state;
  const std::shared_ptr<progress::TransferContext>& context = upload.context;
  const StopFlag& stop = run.stop;
  // Every change of file_state is copied into the session's state with its journal line.
  auto record = [&] {
    return append_upload_journal(run.state_path, upload.index, file_state, live_lock, live_state);
  };
  // Everything taken below is held by a guard, so every way out gives it back.
  std::shared_ptr<limits::TransferLimits> limits = run.client->limits;
  Result<limits::Permit> permit =
      co_await limits::acquire_permit_unless_stopped(limits->gates.file_starts, stop);
  if (!permit) {
    co_return fail(std::move(permit.error()));
  }
  progress::UploadStageGuard preparation =
      progress::begin_upload_stage(*context, "preparation", file.size);
  if (file_state.files.size() != 1) {
    co_return fail(CoreError::other("upload file state must hold exactly one file"));
  }
  UploadResumeFile& entry = file_state.files.front();
  const std::optional<std::string> transfer_id = file_state.transferId;
  const std::optional<std::string> sender_token = file_state.senderToken;
  if (stop.is_set()) {
    co_return fail(CoreError::cancelled());
  }
  progress::ActiveFileGuard active = progress::begin_active_file(*context, file.relativePath);
  const UploadFileIdentity identity = identity_of(entry);
  if (VoidResult same = recheck_upload_source(file.path, identity); !same) {
    co_return fail(std::move(same.error()));
  }

  if (entry.completedCrc32) {
    // Uploaded by an earlier run: only make sure the local file is still that content.
    progress::report_progress(*context, progress::phase::verifying, true);
    Result<std::uint32_t> crc =
        co_await hash_upload_source(context, file.path, identity, stop, 0, file.size);
    if (!crc) {
      co_return fail(std::move(crc.error()));
    }
    if (*crc != *entry.completedCrc32) {
      std::string text = "local file changed after it was uploaded: ";
      text += file.relativePath;
      co_return fail(CoreError::other(std::move(text)));
    }
    count_file_done(*context, file.size);
    co_return VoidResult{};
  }

  if (!transfer_id) {
    co_return fail(CoreError::other("resume state is missing transferId"));
  }
  if (!sender_token) {
    co_return fail(CoreError::other("resume state is missing senderToken"));
  }
  // Saved ids reach request paths only when they are well-formed resource ids.
  if (VoidResult valid = api::check_resource_id(*transfer_id); !valid) {
    co_return fail(std::move(valid.error()));
  }
  if (entry.uploadId) {
    if (VoidResult valid = api::check_resource_id(*entry.uploadId); !valid) {
      co_return fail(std::move(valid.error()));
    }
  }
  {
    progress::UploadStageGuard registering = progress::begin_upload_stage(*context, "register");
    VoidResult registered = co_await register_file(run, *transfer_id, *sender_token, entry);
    if (!registered) {
      co_return fail(std::move(registered.error()));
    }
  }

  std::optional<std::uint32_t> crc;
  std::optional<std::string> crc_text;
  if (file.size < kCrcBeforePlanLimit) {
    progress::report_progress(*context, progress::phase::verifying, true);
    Result<std::uint32_t> hashed =
        co_await hash_upload_source(context, file.path, identity, stop, 0, file.size);
    if (!hashed) {
      co_return fail(std::move(hashed.error()));
    }
    progress::report_progress(*context, progress::phase::transferring, true);
    crc = *hashed;
    crc_text = crc32_hex(*hashed);
  }

  Result<UploadRoute> route =
      resolve_upload_route(file_state.transferId, file_state.senderToken, file_state.route);
  if (!route) {
    co_return fail(std::move(route.error()));
  }

  progress::UploadStageGuard planning = progress::begin_upload_stage(*context, "plan");
  std::optional<UploadPlan> plan;
  if (entry.uploadId) {
    Result<UploadPlan> status =
        co_await plan_of_started_upload(run, *route, *entry.uploadId, file.size);
    if (!status) {
      co_return fail(std::move(status.error()));
    }
    plan = std::move(*status);
  } else {
    for (std::uint32_t attempt = 1;;) {
      if (VoidResult unpaused = co_await limits::wait_for_upload_pause(limits, stop); !unpaused) {
        co_return fail(std::move(unpaused.error()));
      }
      api::UploadTarget target = route->upload_target();
      Result<api::UploadInitRaw> raw =
          co_await api::init_upload(run.client, target, *transfer_id, file.relativePath, file.size,
                                    entry.planRequestId, entry.fileId, crc_text);
      Result<UploadPlan> initialised = fail(CoreError::cancelled());
      if (raw) {
        initialised = validate_upload_plan(std::move(*raw), file.size);
      } else {
        initialised = fail(std::move(raw.error()));
      }
      if (initialised) {
        plan = std::move(*initialised);
        break;
      }
      // A service without the desktop initialisation takes the web route from now on; the
      // switch is recorded before any request relies on it, and it costs no back-off.
      if (file_state.route == "desktop" && is_route_refusal(initialised.error())) {
        file_state.route = "web";
        if (VoidResult recorded = co_await record(); !recorded) {
          co_return fail(std::move(recorded.error()));
        }
        route =
            resolve_upload_route(file_state.transferId, file_state.senderToken, file_state.route);
        if (!route) {
          co_return fail(std::move(route.error()));
        }
        ++attempt;
        continue;
      }
      if (attempt >= kMaxFileCallAttempts || !is_transient_error(initialised.error())) {
        co_return fail(std::move(initialised.error()));
      }
      co_await run.tuning.file_backoff(attempt);
      ++attempt;
    }
  }
  planning.end();

  if (!entry.uploadId || *entry.uploadId != plan->uploadId) {
    // The id goes into request paths of later runs: a malformed one is never recorded.
    if (VoidResult valid = api::check_resource_id(plan->uploadId); !valid) {
      co_return fail(std::move(valid.error()));
    }
    entry.uploadId = plan->uploadId;
    if (VoidResult recorded = co_await record(); !recorded) {
      co_return fail(std::move(recorded.error()));
    }
  }

  if (!plan->status || !is_complete_status(*plan->status)) {
    // Ready to send: the start permit lets the next file prepare while this one waits for a slot.
    preparation.end();
    permit->reset();
    Result<limits::TransferSlot> slot =
        co_await limits::acquire_transfer_slot(limits->upload, stop);
    if (!slot) {
      co_return fail(std::move(slot.error()));
    }
    const std::string upload_id = plan->uploadId;
    // Named before the call: GCC 12 relocates a prvalue argument of a coroutine without its move
    // constructor, and a short string in it then points into the old copy.
    ContentUpload content{.plan = std::move(*plan),
                          .api = run.client,
                          .route = *route,
                          .known_crc = crc,
                          .file = file,
                          .identity = identity,
                          .context = context,
                          .stop = stop,
                          .slot = *slot,
                          .tuning = run.tuning.content};
    Result<std::uint32_t> sent = co_await upload_file_content(std::move(content));
    if (sent) {
      entry.completedCrc32 = *sent;
      if (VoidResult recorded = co_await record(); !recorded) {
        co_return fail(std::move(recorded.error()));
      }
      progress::mark_file_done(*context);
      limits::release_transfer_slot(*slot);
      co_return VoidResult{};
    }
    limits::release_transfer_slot(*slot);
    // A run killed with its completion in flight may see the service complete the upload while
    // this run sends the content again; storage then no longer knows the upload. Its status
    // tells whether the file is in fact complete.
    if (!is_upload_gone_from_storage(sent.error())) {
      co_return fail(std::move(sent.error()));
    }
    Result<UploadPlan> now = co_await plan_of_started_upload(run, *route, upload_id, file.size);
    if (!now || !now->status || !is_complete_status(*now->status)) {
      co_return fail(std::move(sent.error()));
    }
  }

  progress::report_progress(*context, progress::phase::verifying, true);
  if (!crc) {
    Result<std::uint32_t> hashed =
        co_await hash_upload_source(context, file.path, identity, stop, 0, file.size);
    if (!hashed) {
      co_return fail(std::move(hashed.error()));
    }
    crc = *hashed;
  }
  entry.completedCrc32 = *crc;
  if (VoidResult recorded = co_await record(); !recorded) {
    co_return fail(std::move(recorded.error()));
  }
  count_file_done(*context, file.size);
  co_return VoidResult{};
}

}  // namespace tovrel::upload
