#include "core/upload/completion.hpp"

#include <utility>
#include <variant>

#include "core/api/upload_calls.hpp"
#include "core/api/uploads.hpp"
#include "core/async/until_stopped.hpp"

namespace tovrel::upload {

namespace {

constexpr std::uint32_t kCompletionAttempts = 3;

bool is_conflict(const CoreError& e) {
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
  if (single == nullptr || !single->uploadUrl) {
    co_return fail(CoreError::other("no presigned single-PUT URL available"));
  }
  SinglePutTarget target{std::move(*single->uploadUrl), std::move(single->checksumCrc32),
                         std::move(single->requiredHeaders)};
  co_return target;
}

async::Task<VoidResult> complete_multipart_upload(std::shared_ptr<api::ApiClient> api,
                                                  UploadRoute route, std::string upload_id,
                                                  std::vector<api::PartEtag> parts,
                                                  std::string crc32, std::uint64_t size,
                                                  StopFlag stop, CompletionWaits waits) {
  const api::UploadTarget target = route.upload_target();
  for (std::uint32_t attempt = 1;; ++attempt) {
    async::Task<VoidResult> call =
        api::request_upload_completion(api, target, upload_id, parts, crc32);
    VoidResult done = co_await async::until_stopped(std::move(call), stop);
    if (done) {
      co_return done;
    }
    CoreError error = std::move(done.error());
    const bool transient = is_transient_error(error);
    if (!transient && !is_conflict(error)) {
      co_return fail(std::move(error));
    }
    // The request may have reached the service although its answer did not reach us, or the
    // service may have finished the upload on an earlier request: its status tells.
    co_await waits.sleep(waits.status_delay);
    Result<UploadPlan> status = co_await fetch_upload_plan(api, route, upload_id, size, stop);
    if (status) {
      if (status->status && is_complete_status(*status->status)) {
        co_return VoidResult{};
      }
    } else if (status.error().is(CoreError::Kind::Cancelled)) {
      co_return fail(std::move(status.error()));
    }
    if (!transient || attempt >= kCompletionAttempts) {
      co_return fail(std::move(error));
    }
    co_await waits.sleep(async::retry_backoff_delay(attempt, std::chrono::system_clock::now()));
  }
}

}  // namespace tovrel::upload
