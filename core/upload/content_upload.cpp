#include "core/upload/content_upload.hpp"

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <string>
#include <utility>
#include <variant>

#include "core/async/task_group.hpp"
#include "core/base/crc32.hpp"
#include "core/limits/transfer_limits.hpp"
#include "core/progress/transfer_context.hpp"
#include "core/upload/presigned_checks.hpp"
#include "core/upload/source_hash.hpp"
#include "core/upload/storage_put.hpp"

namespace tovrel::upload {

std::uint32_t combine_part_crcs(const std::vector<PartOutcome>& parts) {
  std::uint32_t crc = 0;
  for (const PartOutcome& part : parts) {
    if (part.size != 0) {
      crc = crc32_combine(crc, part.crc32, part.size);
    }
  }
  return crc;
}

namespace {

bool wants_new_url(const CoreError& e) {
  return e.is(CoreError::Kind::Api) && (e.status == 401 || e.status == 403 || e.status == 410);
}

// Storage refuses bytes whose checksum is not the one that was signed (400), as when the file was
// rewritten while it was being sent: the user is told what became of the file, not the refusal.
CoreError worded_by_source(CoreError error, const SelectedFile& file,
                           const UploadFileIdentity& identity) {
  if (!error.is(CoreError::Kind::Api)) {
    return error;
  }
  if (VoidResult same = recheck_upload_source(file.path, identity); !same) {
    return std::move(same.error());
  }
  return error;
}

// What both roads end with: the slot goes back first, so that a slow completion does not keep
// another file from sending, then the completion under its permit.
async::Task<Result<std::uint32_t>> complete_content(
    const UploadPlan& plan, std::shared_ptr<api::ApiClient> api, const UploadRoute& route,
    std::uint64_t size, std::shared_ptr<progress::TransferContext> context, StopFlag stop,
    limits::TransferSlot& slot, std::vector<api::PartEtag> parts, std::uint32_t crc,
    CompletionWaits waits) {
  limits::release_transfer_slot(slot);
  std::shared_ptr<limits::TransferLimits> pools = context->limits;
  Result<limits::Permit> permit =
      co_await limits::acquire_permit_unless_stopped(pools->gates.completions, stop);
  if (!permit) {
    co_return fail(std::move(permit.error()));
  }
  progress::UploadStageGuard stage = progress::begin_upload_stage(*context, "completion", size);
  progress::report_progress(*context, progress::phase::verifying, true);
  VoidResult done =
      co_await complete_multipart_upload(std::move(api), route, plan.uploadId, std::move(parts),
                                         crc32_hex(crc), size, std::move(stop), std::move(waits));
  stage.end();
  permit->reset();
  if (!done) {
    co_return fail(std::move(done.error()));
  }
  co_return crc;
}

async::Task<Result<std::uint32_t>> upload_single_put(
    const UploadPlan& plan, const SinglePut& single, std::shared_ptr<api::ApiClient> api,
    const UploadRoute& route, std::optional<std::uint32_t> known_crc, const SelectedFile& file,
    const UploadFileIdentity& identity, std::shared_ptr<progress::TransferContext> context,
    StopFlag stop, limits::TransferSlot& slot, const ContentUploadTuning& tuning) {
  std::uint32_t crc = 0;
  if (known_crc) {
    crc = *known_crc;
  } else {
    Result<std::uint32_t> hashed =
        co_await hash_upload_source(context, file.path, identity, stop, 0, file.size);
    if (!hashed) {
      co_return fail(std::move(hashed.error()));
    }
    crc = *hashed;
  }
  const std::string text = encode_crc32_base64(crc);
  SinglePutTarget target;
  if (single.uploadUrl) {
    target = SinglePutTarget{*single.uploadUrl, single.checksumCrc32, single.requiredHeaders};
  } else {
    Result<SinglePutTarget> fetched =
        co_await fetch_single_put_url(api, route, plan.uploadId, file.size, stop);
    if (!fetched) {
      co_return fail(std::move(fetched.error()));
    }
    target = std::move(*fetched);
  }
  if (VoidResult ok = check_presigned_crc32(target.uploadUrl, target.checksumCrc32,
                                            target.requiredHeaders, text, "single PUT");
      !ok) {
    co_return fail(std::move(ok.error()));
  }
  for (std::uint32_t attempt = 1;; ++attempt) {
    if (stop.is_set()) {
      co_return fail(CoreError::cancelled());
    }
    StoragePut put;
    put.url = target.uploadUrl;
    put.path = file.path;
    put.identity = identity;
    put.requiredHeaders = target.requiredHeaders;
    put.offset = 0;
    put.length = file.size;
    put.contentType = plan.contentType;
    put.expected = ExpectedChecksum{crc, text};
    Result<StoragePutResult> sent =
        co_await put_upload_part(api, std::move(put), context, stop, tuning.parts.put);
    if (sent) {
      break;
    }
    CoreError error = std::move(sent.error());
    if (attempt >= kMaxSinglePutAttempts) {
      co_return fail(worded_by_source(std::move(error), file, identity));
    }
    if (wants_new_url(error)) {
      Result<SinglePutTarget> fresh =
          co_await fetch_single_put_url(api, route, plan.uploadId, file.size, stop);
      if (!fresh) {
        co_return fail(std::move(fresh.error()));
      }
      if (VoidResult ok = check_presigned_crc32(fresh->uploadUrl, fresh->checksumCrc32,
                                                fresh->requiredHeaders, text, "single PUT");
          !ok) {
        co_return fail(std::move(ok.error()));
      }
      target = std::move(*fresh);
    } else if (!is_transient_error(error)) {
      co_return fail(worded_by_source(std::move(error), file, identity));
    }
    co_await tuning.backoff(attempt);
  }
  std::vector<api::PartEtag> no_parts;
  co_return co_await complete_content(plan, std::move(api), route, file.size, std::move(context),
                                      std::move(stop), slot, std::move(no_parts), crc,
                                      tuning.completion);
}

// The worker as the crew runs it: an exception escaping it fails the pass with a text of ours.
// A cancellation's own exception is left to the group, which counts it as the stop it is.
async::Task<VoidResult> guarded_worker(PartWorkerArgs args) {
  return async::failure_from_exception(run_part_upload_worker(std::move(args)),
                                       "upload worker panicked: ");
}

// The file's and its parents' done bytes set back to where they stood before the first pass.
void reset_done_bytes(progress::TransferContext& context, std::uint64_t start) {
  const std::uint64_t now = context.done_bytes();
  if (now > start) {
    progress::rewind_done_bytes(context, now - start);
  } else if (now < start) {
    progress::credit_done_bytes(context, start - now);
  }
  progress::report_progress(context, progress::phase::transferring, true);
}

struct PassResult {
  std::vector<api::PartEtag> parts;
  std::uint32_t crc = 0;
};

// One pass of the crew over the parts the service lacks. Every worker has ended when it returns.
async::Task<Result<PassResult>> run_pass(const UploadPlan& plan, const Multipart& layout,
                                         std::shared_ptr<const CompletedPartTable> completed,
                                         std::shared_ptr<api::ApiClient> api,
                                         const UploadRoute& route, const SelectedFile& file,
                                         const UploadFileIdentity& identity,
                                         std::shared_ptr<progress::TransferContext> context,
                                         StopFlag stop, const ContentUploadTuning& tuning) {
  std::uint64_t held_bytes = 0;
  for (const auto& [number, part] : *completed) {
    held_bytes += part_range(file.size, layout.partSize, layout.partCount, number).length;
  }
  progress::credit_done_bytes(*context, held_bytes);

  auto results = std::make_shared<PartResults>();
  results->outcomes.reserve(layout.partCount);
  PartWorkerArgs shared;
  shared.source = identity;
  shared.path = file.path;
  shared.uploadId = plan.uploadId;
  shared.route = route;
  shared.stop = stop;
  shared.nextPart = std::make_shared<std::atomic<std::uint32_t>>(1);
  shared.completedParts = std::move(completed);
  shared.context = context;
  shared.results = results;
  shared.signer = std::make_shared<PartSigner>(file.size, layout.partSize, layout.partCount,
                                               plan.maxPartBatchSize);
  shared.api = std::move(api);
  shared.fileSize = file.size;
  shared.partSize = layout.partSize;
  shared.partCount = layout.partCount;
  shared.tuning = tuning.parts;

  VoidResult joined;
  {
    async::TaskGroup crew(co_await boost::asio::this_coro::executor);
    const std::uint32_t workers = std::min(layout.partCount, kMaxPartWorkers);
    for (std::uint32_t i = 0; i < workers; ++i) {
      crew.spawn(guarded_worker(shared));
    }
    shared = PartWorkerArgs{};
    joined = co_await crew.join();
  }
  if (!joined) {
    co_return fail(std::move(joined.error()));
  }
  if (results.use_count() != 1) {
    co_return fail(CoreError::other("upload results still shared"));
  }
  std::vector<PartOutcome> outcomes = std::move(results->outcomes);
  std::stable_sort(
      outcomes.begin(), outcomes.end(),
      [](const PartOutcome& a, const PartOutcome& b) { return a.partNumber < b.partNumber; });
  if (outcomes.size() != layout.partCount) {
    std::string text = "part list incomplete: ";
    text += std::to_string(outcomes.size());
    text += '/';
    text += std::to_string(layout.partCount);
    co_return fail(CoreError::other(std::move(text)));
  }
  PassResult pass;
  pass.crc = combine_part_crcs(outcomes);
  pass.parts.reserve(outcomes.size());
  for (PartOutcome& outcome : outcomes) {
    pass.parts.push_back(api::PartEtag{outcome.partNumber, std::move(outcome.etag),
                                       std::move(outcome.checksumCrc32)});
  }
  co_return pass;
}

async::Task<Result<std::uint32_t>> upload_multipart(
    const UploadPlan& plan, const Multipart& layout, std::shared_ptr<api::ApiClient> api,
    const UploadRoute& route, const SelectedFile& file, const UploadFileIdentity& identity,
    std::shared_ptr<progress::TransferContext> context, StopFlag stop, limits::TransferSlot& slot,
    const ContentUploadTuning& tuning) {
  Result<CompletedPartTable> table =
      validate_completed_parts(plan.completedParts, layout.partCount);
  if (!table) {
    co_return fail(std::move(table.error()));
  }
  auto completed = std::make_shared<const CompletedPartTable>(std::move(*table));
  const std::uint64_t start = context->done_bytes();
  for (std::uint32_t pass = 1;; ++pass) {
    reset_done_bytes(*context, start);
    Result<PassResult> done = co_await run_pass(plan, layout, completed, api, route, file, identity,
                                                context, stop, tuning);
    if (done) {
      co_return co_await complete_content(plan, std::move(api), route, file.size,
                                          std::move(context), std::move(stop), slot,
                                          std::move(done->parts), done->crc, tuning.completion);
    }
    CoreError error = std::move(done.error());
    if (pass >= kMaxMultipartPasses || !(is_transient_error(error) || wants_new_url(error))) {
      co_return fail(worded_by_source(std::move(error), file, identity));
    }
    co_await tuning.backoff(pass);
    Result<UploadPlan> status =
        co_await fetch_upload_plan(api, route, plan.uploadId, file.size, stop);
    if (!status) {
      co_return fail(std::move(status.error()));
    }
    const auto* again = std::get_if<Multipart>(&status->layout);
    if (again == nullptr || again->partSize != layout.partSize ||
        again->partCount != layout.partCount) {
      co_return fail(CoreError::other("upload plan changed while resuming"));
    }
    Result<CompletedPartTable> fresh =
        validate_completed_parts(status->completedParts, layout.partCount);
    if (!fresh) {
      co_return fail(std::move(fresh.error()));
    }
    completed = std::make_shared<const CompletedPartTable>(std::move(*fresh));
  }
}

}  // namespace

async::Task<Result<std::uint32_t>> upload_file_content(
    UploadPlan plan, std::shared_ptr<api::ApiClient> api, UploadRoute route,
    std::optional<std::uint32_t> known_crc, SelectedFile file, UploadFileIdentity identity,
    std::shared_ptr<progress::TransferContext> context, StopFlag stop, limits::TransferSlot& slot,
    ContentUploadTuning tuning) {
  if (const auto* single = std::get_if<SinglePut>(&plan.layout)) {
    co_return co_await upload_single_put(plan, *single, std::move(api), route, known_crc, file,
                                         identity, std::move(context), std::move(stop), slot,
                                         tuning);
  }
  const Multipart& layout = std::get<Multipart>(plan.layout);
  co_return co_await upload_multipart(plan, layout, std::move(api), route, file, identity,
                                      std::move(context), std::move(stop), slot, tuning);
}

}  // namespace tovrel::upload
