/*
 * Fetches an upload's status, either as a validated plan or as its single-PUT URL, and completes
 * multipart uploads with retries. Each completion attempt sends the request; after a transient
 * error or a 409 conflict it waits and asks for the upload's status, and a complete status counts
 * as success, since the service may have finished the upload already. complete_multipart_upload
 * runs these attempts through the retry helper, with the caller's stop flag and sleep. Every
 * network call runs under until_stopped with the stop flag.
 */
#include "core/upload/completion.hpp"

#include <utility>
#include <variant>

#include "core/api/upload_calls.hpp"
#include "core/api/uploads.hpp"
#include "core/async/retry.hpp"
#include "core/async/until_stopped.hpp"

namespace tovrel::upload {

namespace {

constexpr std::uint32_t kCompletionAttempts = 3;

bool is_conflict(const CoreError& e) {
  // Only an API error with HTTP status 409 counts.
  return e.is(CoreError::Kind::Api) && e.status == 409;
}

}  // namespace

async::Task<Result<UploadPlan>> fetch_upload_plan(std::shared_ptr<api::ApiClient> api,
                                                  UploadRoute route, std::string upload_id,
                                                  std::uint64_t size, StopFlag stop) {
  api::UploadTarget target = route.upload_target();
  async::Task<Result<api::UploadInitRaw>> call =
      api::get_upload_status(std::move(api), std::move(target), std::move(upload_id));
  Result<api::UploadInitRaw> raw = co_await async::until_stopped(std::move(call), stop);
  if (!raw) {
    co_return fail(std::move(raw.error()));
  }
  co_return validate_upload_plan(std::move(*raw), size);
}

async::Task<Result<SinglePutTarget>> fetch_single_put_url(std::shared_ptr<api::ApiClient> api,
                                                          UploadRoute route, std::string upload_id,
                                                          std::uint64_t size, StopFlag stop) {
  Result<UploadPlan> plan = co_await fetch_upload_plan(std::move(api), std::move(route),
                                                       std::move(upload_id), size, stop);
  if (!plan) {
    co_return fail(std::move(plan.error()));
  }
  auto* single = std::get_if<SinglePut>(&plan->layout);
  // A plan with another layout, or a single-PUT layout without a URL, fails with an Other error.
  if (single == nullptr || !single->uploadUrl) {
    co_return fail(CoreError::other("no presigned single-PUT URL available"));
  }
  // Fields are moved out of the plan, which is not used again.
  SinglePutTarget target{std::move(*single->uploadUrl), std::move(single->checksumCrc32),
                         std::move(single->requiredHeaders)};
  co_return target;
}

namespace {

// One completion request; after a transient error or a 409, the status decides whether the
// upload is complete after all. Returns the request's own error otherwise (or Cancelled).
async::Task<VoidResult> complete_once(std::shared_ptr<api::ApiClient> api, UploadRoute route,
                                      std::string upload_id, std::vector<api::PartEtag> parts,
                                      std::string crc32, std::uint64_t size, StopFlag stop,
                                      CompletionWaits waits) {
  const api::UploadTarget target = route.upload_target();
  // api, target and upload_id are passed without std::move because the status check below still
  // needs them.
  async::Task<VoidResult> call =
      api::request_upload_completion(api, target, upload_id, std::move(parts), std::move(crc32));
  VoidResult done = co_await async::until_stopped(std::move(call), stop);
  if (done) {
    co_return done;
  }
  CoreError error = std::move(done.error());
  // Any other error returns at once, with no status check.
  if (!is_transient_error(error) && !is_conflict(error)) {
    co_return fail(std::move(error));
  }
  // The request may have reached the service although its answer did not reach us, or the
  // service may have finished the upload on an earlier request: its status tells.
  co_await waits.sleep(waits.status_delay);
  // Moving is fine here: nothing below uses api, route or upload_id.
  Result<UploadPlan> status = co_await fetch_upload_plan(std::move(api), std::move(route),
                                                         std::move(upload_id), size, stop);
  if (status) {
    // A status that is present but not complete, or a status fetch that fails for any reason but a
    // cancel, falls through to the completion's own error.
    if (status->status && is_complete_status(*status->status)) {
      co_return VoidResult{};
    }
  } else if (status.error().is(CoreError::Kind::Cancelled)) {
    co_return fail(std::move(status.error()));
  }
  co_return fail(std::move(error));
}

}  // namespace

async::Task<VoidResult> complete_multipart_upload(std::shared_ptr<api::ApiClient> api,
                                                  UploadRoute route, std::string upload_id,
                                                  std::vector<api::PartEtag> parts,
                                                  std::string crc32, std::uint64_t size,
                                                  StopFlag stop, CompletionWaits waits) {
  // The stop flag and sleep are set after the designated initialiser, on the rule as built.
  async::RetryRule rule{.attempts = kCompletionAttempts};
  rule.stop = stop;
  rule.sleep = waits.sleep;
  // A 409 that the status does not resolve is not transient, so the loop returns it at once.
  std::function<async::Task<VoidResult>(std::uint32_t)> attempt =
      [api, route, upload_id, parts, crc32, size, stop, waits](std::uint32_t) {
        // The attempt number is ignored; every attempt sends the same request.
        return complete_once(api, route, upload_id, parts, crc32, size, stop, waits);
      };
  co_return co_await async::retry<void>(std::move(rule), std::move(attempt));
}

}  // namespace tovrel::upload
