/*
 * Uploads the parts of one multipart file with a crew of workers that share a PartCrew. Each
 * worker takes the next number from the atomic nextPart counter. A part the service already holds
 * is only rehashed and compared; any other is hashed, given a presigned URL and PUT with retries.
 * URLs come from batches: a worker queues its part's checksum text, and whichever worker holds
 * `signing` cuts the lowest queued parts, signs them in one call and enters the answers in the
 * signed table for the others to take. Finished parts are appended to outcomes in the order they
 * finish.
 */
#include "core/upload/part_workers.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/async/until_stopped.hpp"
#include "core/upload/source_hash.hpp"

namespace tovrel::upload {

PartRange part_range(std::uint64_t file_size, std::uint64_t part_size, std::uint32_t part_count,
                     std::uint32_t part_number) {
  PartRange range;
  // part_number runs from 1 to part_count, and the last part takes the rest: a 10 MiB file in 3
  // parts of 4 MiB gives part 3 offset 8 MiB and length 10 - 2 * 4 = 2 MiB.
  range.offset = static_cast<std::uint64_t>(part_number - 1) * part_size;
  range.length = part_number < part_count
                     ? part_size
                     : file_size - part_size * static_cast<std::uint64_t>(part_count - 1);
  return range;
}

namespace {

std::uint32_t clamp_batch(std::uint32_t max_batch) {
  // 0 becomes 1, and anything above kMaxPartBatchSize becomes that limit.
  return std::clamp<std::uint32_t>(max_batch, 1, kMaxPartBatchSize);
}

bool wants_new_signature(const CoreError& e) {
  // An API refusal with 401, 403 or 410 makes upload_part ask for a fresh signature for the part
  // instead of failing or retrying the same URL.
  return e.is(CoreError::Kind::Api) && (e.status == 401 || e.status == 403 || e.status == 410);
}

std::string part_text(const char* prefix, std::uint32_t part, const char* suffix = "") {
  std::string text = prefix;
  text += std::to_string(part);
  text += suffix;
  return text;
}

VoidResult check_part(const PartSigner& signer, const api::SignedPartUrl& url,
                      const std::string& text) {
  // Every URL handed to a worker passes this check against the file's cut and the checksum text it
  // was asked for.
  return check_signed_part_url(signer.fileSize, signer.partSize, signer.partCount, url, text);
}

// Removes part n from the signed table (whose lock the caller holds) when it is there.
std::optional<api::SignedPartUrl> take_signed(PartSigner& signer, std::uint32_t n) {
  auto it = signer.signedParts.find(n);
  if (it == signer.signedParts.end()) {
    return std::nullopt;
  }
  api::SignedPartUrl url = std::move(it->second);
  // Erasing on take hands each signed URL to one worker only.
  signer.signedParts.erase(it);
  return url;
}

// Signs one batch through the flag-aware wrapper, so that a stop never waits for the service.
async::Task<Result<api::SignPartsResp>> sign_batch(const PartCrew& crew,
                                                   std::vector<api::PartChecksum> batch) {
  async::Task<Result<api::SignPartsResp>> call =
      api::sign_upload_parts(crew.api, crew.route.upload_target(), crew.uploadId, std::move(batch));
  co_return co_await async::until_stopped(std::move(call), crew.stop);
}

// Enters a signing answer into the signed table (its lock held by the caller).
VoidResult accept_batch(PartSigner& signer, const std::map<std::uint32_t, std::string>& requested,
                        std::vector<api::SignedPartUrl> urls) {
  for (api::SignedPartUrl& url : urls) {
    // Each answered URL must be for a requested part, bind that part's checksum text and appear
    // once; any fault fails the whole batch.
    auto asked = requested.find(url.partNumber);
    if (asked == requested.end()) {
      return fail(CoreError::other(part_text("server returned unrequested part ", url.partNumber)));
    }
    if (VoidResult ok = check_part(signer, url, asked->second); !ok) {
      return ok;
    }
    const std::uint32_t number = url.partNumber;
    if (!signer.signedParts.emplace(number, std::move(url)).second) {
      return fail(CoreError::other("server returned a duplicate signed part"));
    }
  }
  if (signer.signedParts.empty()) {
    return fail(CoreError::other("server returned too few signed parts"));
  }
  // Every requested part must now be in the table; a short answer fails the worker that sent the
  // batch.
  for (const auto& [number, text] : requested) {
    if (!signer.signedParts.contains(number)) {
      return fail(CoreError::other("server returned too few signed parts"));
    }
  }
  return {};
}

}  // namespace

PartSigner::PartSigner(std::uint64_t file_size, std::uint64_t part_size, std::uint32_t part_count,
                       std::uint32_t max_batch)
    : fileSize(file_size),
      partSize(part_size),
      partCount(part_count),
      batchSize(clamp_batch(max_batch)) {}

async::Task<Result<api::SignedPartUrl>> acquire_part_url(PartCrew& crew, std::uint32_t part_number,
                                                         std::string text) {
  PartSigner& signer = crew.signer;
  const std::uint32_t n = part_number;
  {
    // A batch cut by another worker may already hold this part.
    async::AsyncMutex::Guard held = co_await signer.signedMutex.lock();
    if (std::optional<api::SignedPartUrl> url = take_signed(signer, n)) {
      held.reset();
      if (VoidResult ok = check_part(signer, *url, text); !ok) {
        co_return fail(std::move(ok.error()));
      }
      co_return std::move(*url);
    }
  }
  {
    async::AsyncMutex::Guard held = co_await signer.queuedMutex.lock();
    // A part queued twice must carry the same text; the same text leaves the single entry as it
    // is.
    auto [it, inserted] = signer.queuedParts.try_emplace(n, text);
    if (!inserted) {
      if (it->second != text) {
        co_return fail(
            CoreError::other(part_text("part ", n, " was queued with two CRC32 values")));
      }
      it->second = text;
    }
  }
  for (;;) {
    // A part whose batch failed is never signed; the flag ends the wait instead of the crew's
    // cancellation alone.
    if (crew.stop.is_set()) {
      co_return fail(CoreError::cancelled());
    }
    // Only one worker at a time cuts and sends a batch. It holds `signing` through the pause and
    // the signing call, so the file has one batch in flight.
    async::AsyncMutex::Guard signing = co_await signer.signing.lock();
    {
      // Checked again after taking `signing`, since the previous holder's batch may have signed
      // this part while this worker waited.
      async::AsyncMutex::Guard held = co_await signer.signedMutex.lock();
      if (std::optional<api::SignedPartUrl> url = take_signed(signer, n)) {
        held.reset();
        signing.reset();
        if (VoidResult ok = check_part(signer, *url, text); !ok) {
          co_return fail(std::move(ok.error()));
        }
        co_return std::move(*url);
      }
    }
    // Lets the other workers of the file queue their parts into this batch.
    co_await async::sleep(crew.tuning.gatherPause);
    // The map yields the lowest part numbers first. With parts 3, 5, 7 and 9 queued and a batch
    // size of 2, parts 3 and 5 are sent; if the worker of 7 cut that batch, it finds no URL of its
    // own and loops to cut 7 and 9.
    std::map<std::uint32_t, std::string> requested;
    {
      async::AsyncMutex::Guard held = co_await signer.queuedMutex.lock();
      auto it = signer.queuedParts.begin();
      while (it != signer.queuedParts.end() && requested.size() < signer.batchSize) {
        requested.emplace(it->first, std::move(it->second));
        it = signer.queuedParts.erase(it);
      }
    }
    // Empty when another worker's batch already took this part off the queue; the loop then looks
    // for its URL in the table again, or ends on the stop flag.
    if (requested.empty()) {
      continue;
    }
    std::vector<api::PartChecksum> batch;
    batch.reserve(requested.size());
    for (const auto& [number, checksum] : requested) {
      batch.push_back({number, checksum});
    }
    // A failed signing call fails this worker; the other parts of the batch are already off the
    // queue and stay unsigned.
    Result<api::SignPartsResp> answer = co_await sign_batch(crew, std::move(batch));
    if (!answer) {
      co_return fail(std::move(answer.error()));
    }
    std::optional<api::SignedPartUrl> mine;
    {
      async::AsyncMutex::Guard held = co_await signer.signedMutex.lock();
      // The whole answer enters the table before this worker takes its own URL, so the others find
      // theirs.
      if (VoidResult ok = accept_batch(signer, requested, std::move(answer->urls)); !ok) {
        co_return fail(std::move(ok.error()));
      }
      mine = take_signed(signer, n);
    }
    if (mine) {
      signing.reset();
      if (VoidResult ok = check_part(signer, *mine, text); !ok) {
        co_return fail(std::move(ok.error()));
      }
      co_return std::move(*mine);
    }
    // The batch held only lower parts than this one: cut the next.
  }
}

namespace {

// A fresh signature for part n alone, outside the batching tables.
async::Task<Result<api::SignedPartUrl>> resign_part(const PartCrew& crew, std::uint32_t n,
                                                    const std::string& text) {
  // A batch of one, sent outside `signing` and the queue; URLs for other part numbers in the
  // answer are ignored.
  std::vector<api::PartChecksum> one{{n, text}};
  Result<api::SignPartsResp> answer = co_await sign_batch(crew, std::move(one));
  if (!answer) {
    co_return fail(std::move(answer.error()));
  }
  for (api::SignedPartUrl& url : answer->urls) {
    if (url.partNumber == n) {
      if (VoidResult ok = check_part(crew.signer, url, text); !ok) {
        co_return fail(std::move(ok.error()));
      }
      co_return std::move(url);
    }
  }
  co_return fail(CoreError::other(part_text("server did not re-sign part ", n)));
}

async::Task<void> append_outcome(PartCrew& crew, PartOutcome outcome) {
  async::AsyncMutex::Guard held = co_await crew.outcomesMutex.lock();
  crew.outcomes.push_back(std::move(outcome));
}

// Uploads part n, which the service does not hold yet.
async::Task<Result<PartOutcome>> upload_part(PartCrew& crew, std::uint32_t n, PartRange range) {
  // The part is hashed from the source as it is now, so the checksum the URL binds is that of the
  // bytes about to be sent.
  Result<std::uint32_t> crc = co_await hash_upload_source(crew.context, crew.path, crew.source,
                                                          crew.stop, range.offset, range.length);
  if (!crc) {
    co_return fail(std::move(crc.error()));
  }
  const std::string text = encode_crc32_base64(*crc);
  Result<api::SignedPartUrl> url = co_await acquire_part_url(crew, n, text);
  if (!url) {
    co_return fail(std::move(url.error()));
  }
  // Up to kMaxPartPutAttempts PUTs. A 401, 403 or 410 re-signs the part, another transient error
  // retries the same URL, and any other error fails at once; each retry first waits
  // backoff(attempt).
  for (std::uint32_t attempt = 1;; ++attempt) {
    if (crew.stop.is_set()) {
      co_return fail(CoreError::cancelled());
    }
    StoragePut put;
    put.url = url->url;
    put.path = crew.path;
    put.identity = crew.source;
    put.requiredHeaders = url->requiredHeaders;
    put.offset = range.offset;
    put.length = range.length;
    put.expected = ExpectedChecksum{*crc, text};
    Result<StoragePutResult> sent = co_await put_upload_part(crew.api, std::move(put), crew.context,
                                                             crew.stop, crew.tuning.put);
    if (sent) {
      // The outcome keeps the CRC-32 that the PUT reports, together with the text computed before
      // it.
      PartOutcome outcome{std::move(sent->etag), text, n, sent->crc32, range.length};
      co_return outcome;
    }
    CoreError error = std::move(sent.error());
    if (attempt >= kMaxPartPutAttempts) {
      co_return fail(std::move(error));
    }
    if (wants_new_signature(error)) {
      Result<api::SignedPartUrl> fresh = co_await resign_part(crew, n, text);
      if (!fresh) {
        co_return fail(std::move(fresh.error()));
      }
      url = std::move(fresh);
    } else if (!is_transient_error(error)) {
      co_return fail(std::move(error));
    }
    co_await crew.tuning.backoff(attempt);
  }
}

}  // namespace

async::Task<VoidResult> run_part_upload_worker(std::shared_ptr<PartCrew> crew) {
  const PartSigner& cut = crew->signer;
  for (;;) {
    if (crew->stop.is_set()) {
      co_return fail(CoreError::cancelled());
    }
    // fetch_add hands each number to one worker. A number past partCount ends that worker, so with
    // 3 parts the worker that draws 4 returns success.
    const std::uint32_t n = crew->nextPart.fetch_add(1);
    if (n > cut.partCount) {
      co_return VoidResult{};
    }
    const PartRange range = part_range(cut.fileSize, cut.partSize, cut.partCount, n);
    auto held = crew->completedParts->find(n);
    if (held != crew->completedParts->end()) {
      // The service has this part: it only has to be the same bytes as here.
      Result<std::uint32_t> crc = co_await hash_upload_source(
          crew->context, crew->path, crew->source, crew->stop, range.offset, range.length);
      if (!crc) {
        co_return fail(std::move(crc.error()));
      }
      std::string text = encode_crc32_base64(*crc);
      // A held part that no longer hashes to the service's checksum text fails the worker rather
      // than being sent again.
      if (held->second.checksumCrc32 != text) {
        co_return fail(
            CoreError::other(part_text("local file no longer matches uploaded part ", n)));
      }
      // The outcome reuses the service's etag for the held part.
      PartOutcome outcome{held->second.etag, std::move(text), n, *crc, range.length};
      co_await append_outcome(*crew, std::move(outcome));
      continue;
    }
    Result<PartOutcome> outcome = co_await upload_part(*crew, n, range);
    if (!outcome) {
      co_return fail(std::move(outcome.error()));
    }
    // Outcomes from held parts and newly sent parts join the same list, in finishing order, not
    // part order.
    co_await append_outcome(*crew, std::move(*outcome));
  }
}

}  // namespace tovrel::upload
