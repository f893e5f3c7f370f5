/*
 * Sends one file's bytes to storage by the plan's layout, then completes the upload on the
 * service. upload_file_content picks the road: upload_single_put sends the whole file under a URL
 * signed for its CRC-32 and retries that PUT, while upload_multipart runs passes of part workers
 * (run_pass) and re-reads the upload's status between passes. Both roads end in complete_content,
 * which gives the transfer slot back before waiting for a completion permit. Refusals from storage
 * go through worded_by_source, so a file changed on disk is reported as that rather than as the
 * refusal.
 */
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

// Starts from 0, the CRC-32 of no bytes, and folds each part onto the running value, so `parts`
// must already be in file order; run_pass sorts them first. Zero-length parts add no bytes and are
// skipped.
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

// These statuses lead the single PUT to fetch a fresh URL, and let a failed multipart pass be
// followed by another pass.
bool wants_new_url(const CoreError& e) {
  return e.is(CoreError::Kind::Api) && (e.status == 401 || e.status == 403 || e.status == 410);
}

// One file's content on its way: what every step of both roads reads.
// Storage refuses bytes whose checksum is not the one that was signed (400), as when the file was
// rewritten while it was being sent: the user is told what became of the file, not the refusal.
CoreError worded_by_source(CoreError error, const ContentUpload& c) {
  // Only Api errors are reworded. When the local file no longer matches `identity`, the recheck's
  // error replaces the refusal; otherwise the refusal is returned unchanged.
  if (!error.is(CoreError::Kind::Api)) {
    return error;
  }
  if (VoidResult same = recheck_upload_source(c.file.path, c.identity); !same) {
    return std::move(same.error());
  }
  return error;
}

// What both roads end with: the slot goes back first, so that a slow completion does not keep
// another file from sending, then the completion under its permit.
async::Task<Result<std::uint32_t>> complete_content(ContentUpload& c, std::vector<api::PartEtag> parts,
                                                    std::uint32_t crc) {
  limits::release_transfer_slot(c.slot);
  std::shared_ptr<limits::TransferLimits> pools = c.context->limits;
  Result<limits::Permit> permit =
      co_await limits::acquire_permit_unless_stopped(pools->gates.completions, c.stop);
  if (!permit) {
    co_return fail(std::move(permit.error()));
  }
  // The hex form is the one the completion sends; the single PUT uses the base64 form.
  const std::uint64_t size = c.file.size;
  progress::UploadStageGuard stage = progress::begin_upload_stage(*c.context, "completion", size);
  progress::report_progress(*c.context, progress::phase::verifying, true);
  VoidResult done =
      co_await complete_multipart_upload(c.api, c.route, c.plan.uploadId, std::move(parts),
                                         crc32_hex(crc), size, c.stop, c.tuning.completion);
  stage.end();
  permit->reset();
  if (!done) {
    co_return fail(std::move(done.error()));
  }
  co_return crc;
}

async::Task<Result<std::uint32_t>> upload_single_put(ContentUpload& c, const SinglePut& single) {
  const SelectedFile& file = c.file;
  std::uint32_t crc = 0;
  // The caller may have hashed the file already; using its value avoids a second full read.
  if (c.known_crc) {
    crc = *c.known_crc;
  } else {
    Result<std::uint32_t> hashed =
        co_await hash_upload_source(c.context, file.path, c.identity, c.stop, 0, file.size);
    if (!hashed) {
      co_return fail(std::move(hashed.error()));
    }
    crc = *hashed;
  }
  // This text is both what the presigned URL must have been signed for and the checksum each PUT
  // sends.
  const std::string text = encode_crc32_base64(crc);
  SinglePutTarget target;
  if (single.uploadUrl) {
    target = SinglePutTarget{*single.uploadUrl, single.checksumCrc32, single.requiredHeaders};
  } else {
    Result<SinglePutTarget> fetched =
        co_await fetch_single_put_url(c.api, c.route, c.plan.uploadId, file.size, c.stop);
    if (!fetched) {
      co_return fail(std::move(fetched.error()));
    }
    target = std::move(*fetched);
  }
  // A URL not bound to this checksum ends the upload before any byte is sent.
  if (VoidResult ok = check_presigned_crc32(target.uploadUrl, target.checksumCrc32,
                                            target.requiredHeaders, text, "single PUT");
      !ok) {
    co_return fail(std::move(ok.error()));
  }
  // Stop is checked before every attempt, so a stop during the back-off ends with Cancelled
  // instead of another PUT. Example: a 403 on attempt 1 fetches and checks a fresh URL, waits
  // backoff(1), then tries attempt 2.
  for (std::uint32_t attempt = 1;; ++attempt) {
    if (c.stop.is_set()) {
      co_return fail(CoreError::cancelled());
    }
    StoragePut put;
    put.url = target.uploadUrl;
    put.path = file.path;
    put.identity = c.identity;
    put.requiredHeaders = target.requiredHeaders;
    put.offset = 0;
    put.length = file.size;
    put.contentType = c.plan.contentType;
    put.expected = ExpectedChecksum{crc, text};
    Result<StoragePutResult> sent =
        co_await put_upload_part(c.api, std::move(put), c.context, c.stop, c.tuning.parts.put);
    if (sent) {
      break;
    }
    CoreError error = std::move(sent.error());
    // The fifth failure is returned whatever its kind, even one that would otherwise fetch a new
    // URL.
    if (attempt >= kMaxSinglePutAttempts) {
      co_return fail(worded_by_source(std::move(error), c));
    }
    // The refreshed URL is checked like the first one, and the back-off below is still taken after
    // it.
    if (wants_new_url(error)) {
      Result<SinglePutTarget> fresh =
          co_await fetch_single_put_url(c.api, c.route, c.plan.uploadId, file.size, c.stop);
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
      co_return fail(worded_by_source(std::move(error), c));
    }
    co_await c.tuning.backoff(attempt);
  }
  // A single PUT has no parts to list, so the completion gets an empty list.
  std::vector<api::PartEtag> no_parts;
  co_return co_await complete_content(c, std::move(no_parts), crc);
}

// The worker as the crew runs it: an exception escaping it fails the pass with a text of ours.
// A cancellation's own exception is left to the group, which counts it as the stop it is.
async::Task<VoidResult> guarded_worker(std::shared_ptr<PartCrew> crew) {
  return async::failure_from_exception(run_part_upload_worker(std::move(crew)),
                                       "upload worker panicked: ");
}

// The file's and its parents' done bytes set back to where they stood before the first pass.
void reset_done_bytes(progress::TransferContext& context, std::uint64_t start) {
  // A failed pass can move the count either way: held parts were credited and some bytes were
  // sent. Example: start 100, now 160 rewinds 60; now 80 credits 20.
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
async::Task<Result<PassResult>> run_pass(const ContentUpload& c, const Multipart& layout,
                                         std::shared_ptr<const CompletedPartTable> completed) {
  // Parts the service already holds are counted as done up front. reset_done_bytes takes this
  // credit back before the next pass.
  const std::uint64_t file_size = c.file.size;
  std::uint64_t held_bytes = 0;
  for (const auto& [number, part] : *completed) {
    held_bytes += part_range(file_size, layout.partSize, layout.partCount, number).length;
  }
  progress::credit_done_bytes(*c.context, held_bytes);

  auto crew = std::make_shared<PartCrew>(file_size, layout.partSize, layout.partCount,
                                         c.plan.maxPartBatchSize);
  crew->source = c.identity;
  crew->path = c.file.path;
  crew->uploadId = c.plan.uploadId;
  crew->route = c.route;
  crew->stop = c.stop;
  crew->api = c.api;
  crew->context = c.context;
  crew->completedParts = std::move(completed);
  crew->tuning = c.tuning.parts;
  crew->outcomes.reserve(layout.partCount);

  VoidResult joined;
  {
    async::TaskGroup workers(co_await boost::asio::this_coro::executor);
    const std::uint32_t count = std::min(layout.partCount, kMaxPartWorkers);
    for (std::uint32_t i = 0; i < count; ++i) {
      workers.spawn(guarded_worker(crew));
    }
    joined = co_await workers.join();
  }
  if (!joined) {
    co_return fail(std::move(joined.error()));
  }
  // Outcomes are moved out only when no other owner of the crew is left.
  if (crew.use_count() != 1) {
    co_return fail(CoreError::other("upload results still shared"));
  }
  std::vector<PartOutcome> outcomes = std::move(crew->outcomes);
  // Workers finish parts in any order. Sorting by part number puts both the CRC combination and
  // the completion list in file order.
  std::stable_sort(
      outcomes.begin(), outcomes.end(),
      [](const PartOutcome& a, const PartOutcome& b) { return a.partNumber < b.partNumber; });
  // Exactly one outcome per part of the layout is expected. For example, 7 outcomes for 8 parts
  // fails with "part list incomplete: 7/8".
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

async::Task<Result<std::uint32_t>> upload_multipart(ContentUpload& c, const Multipart& layout) {
  Result<CompletedPartTable> table =
      validate_completed_parts(c.plan.completedParts, layout.partCount);
  if (!table) {
    co_return fail(std::move(table.error()));
  }
  auto completed = std::make_shared<const CompletedPartTable>(std::move(*table));
  // Taken once, so every pass rewinds the count to the same base.
  const std::uint64_t start = c.context->done_bytes();
  for (std::uint32_t pass = 1;; ++pass) {
    reset_done_bytes(*c.context, start);
    Result<PassResult> done = co_await run_pass(c, layout, completed);
    if (done) {
      co_return co_await complete_content(c, std::move(done->parts), done->crc);
    }
    CoreError error = std::move(done.error());
    // After pass kMaxMultipartPasses, or on an error that is neither transient nor a URL refusal,
    // the error is returned reworded.
    if (pass >= kMaxMultipartPasses || !(is_transient_error(error) || wants_new_url(error))) {
      co_return fail(worded_by_source(std::move(error), c));
    }
    co_await c.tuning.backoff(pass);
    // The fresh status lets the next pass skip parts that were stored during the failed one. The
    // layout must keep the same part size and count, or the stored parts would not line up.
    Result<UploadPlan> status =
        co_await fetch_upload_plan(c.api, c.route, c.plan.uploadId, c.file.size, c.stop);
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

async::Task<Result<std::uint32_t>> upload_file_content(ContentUpload c) {
  // `c` lives in this frame for the whole upload, so both roads can take it by reference.
  if (const auto* single = std::get_if<SinglePut>(&c.plan.layout)) {
    co_return co_await upload_single_put(c, *single);
  }
  co_return co_await upload_multipart(c, std::get<Multipart>(c.plan.layout));
}

}  // namespace tovrel::upload
