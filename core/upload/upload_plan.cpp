/*
 * Turns the service's raw upload-init reply into a checked UploadPlan, and builds request paths
 * for a saved route. validate_upload_plan first moves every field out of the reply through pick
 * and pick_upload_id, then checks the size, part count and mode in a fixed order. For a multipart
 * layout it passes the arithmetic to check_multipart. The UploadRoute methods derive the uploads
 * base and the init path from upload_target, which carries a transfer id only for the Web form.
 */
#include "core/upload/upload_plan.hpp"

#include <algorithm>
#include <utility>

#include "core/api/uploads.hpp"
#include "core/base/unicode.hpp"

namespace tovrel::upload {

namespace {

using api::DirectUploadRaw;
using api::UploadInitRaw;

// Adds the common prefix and returns an unexpected value, so a function returning any Result can
// return it directly.
std::unexpected<CoreError> invalid(std::string what) {
  return fail(CoreError::other("invalid direct R2 upload plan: " + what));
}

// An absent value and a blank one are treated the same, so callers need only one test for "nothing
// usable".
bool is_blank(const std::optional<std::string>& s) {
  return !s || tovrel::is_blank(*s);
}

// A field as the merged reply holds it: from "directUpload" when it carries the field, else
// from "upload", else from the top level. Moves the value out of the reply.
template <class T>
std::optional<T> pick(UploadInitRaw& raw, std::optional<T> DirectUploadRaw::*nested,
                      std::optional<T> DirectUploadRaw::*top) {
  // The test is on the field, not the envelope, so an envelope that lacks this field falls through
  // to the next place. Each field is picked only once, so moving it out does not affect a later
  // read.
  if (raw.directUpload && ((*raw.directUpload).*nested).has_value()) {
    return std::move((*raw.directUpload).*nested);
  }
  if (raw.upload && ((*raw.upload).*nested).has_value()) {
    return std::move((*raw.upload).*nested);
  }
  // The top level is the last resort and is returned even when empty, so the result is nullopt
  // when no place carries the field.
  return std::move(raw.*top);
}

// The upload id uses its own order: the top level first, then "directUpload", then "upload".
std::optional<std::string> pick_upload_id(UploadInitRaw& raw) {
  if (raw.uploadId) {
    return std::move(raw.uploadId);
  }
  if (raw.directUpload && raw.directUpload->uploadId) {
    return std::move(raw.directUpload->uploadId);
  }
  if (raw.upload && raw.upload->uploadId) {
    return std::move(raw.upload->uploadId);
  }
  return std::nullopt;
}

// Worked example: size 12 MiB and part_size 5 MiB give expected = 2 + 1 = 3 parts, last_start = 10
// MiB and last_length = 2 MiB, which is at most 5 MiB, so the result is Multipart{5 MiB, 3}.
Result<Multipart> check_multipart(std::uint64_t size, std::uint64_t part_size,
                                  std::uint64_t part_count) {
  if (size == 0 || part_size == 0) {
    return invalid("multipart files and parts must be nonempty");
  }
  if (size > kMaxMultipartBytes) {
    return invalid("multipart object exceeds the 5 TiB R2 limit");
  }
  if (part_size > kMaxPartBytes) {
    return invalid("multipart partSize exceeds the 5 GiB R2 limit");
  }
  // The 5 MiB minimum applies only when there are two or more parts, so a single part may be
  // smaller.
  if (part_size < kMinNonFinalPartBytes && part_count >= 2) {
    return invalid("non-final multipart parts must be at least 5 MiB");
  }
  // This is ceiling division: a partial trailing chunk counts as one more part.
  const std::uint64_t expected = size / part_size + (size % part_size != 0 ? 1 : 0);
  if (part_count != expected) {
    return invalid("layout requires " + std::to_string(expected) +
                   " contiguous parts but declares " + std::to_string(part_count));
  }
  // With at most 10000 parts of at most 5 GiB none of this can overflow.
  const std::uint64_t last_start = (part_count - 1) * part_size;
  // Requires the last part to hold at least one byte, so a layout whose parts end exactly before
  // size, or go past it, is refused.
  if (size < last_start || size - last_start == 0) {
    return invalid("multipart layout has no final part bytes");
  }
  const std::uint64_t last_length = size - last_start;
  if (last_length > part_size) {
    return invalid("final multipart part exceeds the declared or R2 part size");
  }
  if (last_length + last_start != size) {
    return invalid("multipart layout does not cover the requested file exactly");
  }
  // The count fits 32 bits because validate_upload_plan refuses counts above kMaxPartCount before
  // it calls here.
  return Multipart{part_size, static_cast<std::uint32_t>(part_count)};
}

}  // namespace

// Both forms carry senderToken, so a single generic lambda serves the whole variant.
const std::string& UploadRoute::sender_token() const {
  return std::visit([](const auto& f) -> const std::string& { return f.senderToken; }, form);
}

// Desktop has no transfer id, so the target carries nullopt for it.
api::UploadTarget UploadRoute::upload_target() const {
  if (const auto* web = std::get_if<Web>(&form)) {
    return {web->transferId, web->senderToken};
  }
  return {std::nullopt, sender_token()};
}

Result<std::string> UploadRoute::uploads_base() const {
  return api::uploads_base(upload_target());
}

// An error from uploads_base is passed on unchanged. Web uses its base as the init path without
// any suffix.
Result<std::string> UploadRoute::init_path() const {
  auto base = uploads_base();
  if (base && !is_web()) {
    *base += "/init";
  }
  return base;
}

// transferId is required even when the route turns out Desktop, which discards it.
Result<UploadRoute> resolve_upload_route(const std::optional<std::string>& transfer_id,
                                         const std::optional<std::string>& sender_token,
                                         std::string_view route) {
  if (!transfer_id) {
    return fail(CoreError::other("resume state is missing transferId"));
  }
  if (!sender_token) {
    return fail(CoreError::other("resume state is missing senderToken"));
  }
  if (route == "web") {
    return UploadRoute::web(*transfer_id, *sender_token);
  }
  return UploadRoute::desktop(*sender_token);
}

// Example: "  Completed " trims and lowers to "completed", which gives true.
bool is_complete_status(std::string_view status) {
  const std::string s = ascii_lower(trim_white_space(status));
  return s == "complete" || s == "completed";
}

// raw is taken by value so that pick can move strings and vectors out of it.
Result<UploadPlan> validate_upload_plan(api::UploadInitRaw raw, std::uint64_t size) {
  std::optional<std::string> upload_id = pick_upload_id(raw);
  auto provider = pick(raw, &DirectUploadRaw::provider, &UploadInitRaw::provider);
  auto mode = pick(raw, &DirectUploadRaw::mode, &UploadInitRaw::mode);
  auto file_size = pick(raw, &DirectUploadRaw::fileSize, &UploadInitRaw::fileSize);
  auto part_size = pick(raw, &DirectUploadRaw::partSize, &UploadInitRaw::partSize);
  auto part_count = pick(raw, &DirectUploadRaw::partCount, &UploadInitRaw::partCount);
  auto upload_url = pick(raw, &DirectUploadRaw::uploadUrl, &UploadInitRaw::uploadUrl);
  auto completed_parts =
      pick(raw, &DirectUploadRaw::completedParts, &UploadInitRaw::completedParts);
  auto completed_numbers =
      pick(raw, &DirectUploadRaw::completedPartNumbers, &UploadInitRaw::completedPartNumbers);
  auto batch = pick(raw, &DirectUploadRaw::maxPartBatchSize, &UploadInitRaw::maxPartBatchSize);
  auto content_type = pick(raw, &DirectUploadRaw::contentType, &UploadInitRaw::contentType);
  auto checksum = pick(raw, &DirectUploadRaw::checksumCrc32, &UploadInitRaw::checksumCrc32);
  auto headers = pick(raw, &DirectUploadRaw::requiredHeaders, &UploadInitRaw::requiredHeaders);
  // checksumAlgorithm is merged by the service's contract but nothing uses it.

  if (is_blank(upload_id)) {
    return fail(CoreError::other("upload plan is missing uploadId"));
  }
  // The length is checked on the trimmed text before lowering, so only a two-character "r2" in any
  // case passes. A missing provider is accepted only when there is no "directUpload" envelope.
  if (provider) {
    const std::string_view p = trim_white_space(*provider);
    if (p.size() != 2 || ascii_lower(p) != "r2") {
      return invalid("provider must be r2, received " + std::string(p));
    }
  } else if (raw.directUpload) {
    return invalid("canonical directUpload envelope is missing provider");
  }
  if (!file_size) {
    return invalid("response is missing fileSize");
  }
  if (*file_size != size) {
    return invalid("response fileSize " + std::to_string(*file_size) +
                   " does not match requested size " + std::to_string(size));
  }
  // A zero partSize passes only for an empty file. For example, size 0 as a single PUT needs
  // partSize 0 and partCount 1.
  if (!part_size || (*part_size == 0 && size != 0)) {
    return invalid("partSize must be greater than zero");
  }
  if (!part_count || *part_count == 0) {
    return invalid("partCount must be greater than zero");
  }
  if (*part_count > kMaxPartCount) {
    return invalid("partCount exceeds " + std::to_string(kMaxPartCount));
  }
  if (!mode) {
    return invalid("response is missing upload mode");
  }

  UploadPlan plan;
  // The mode is compared exactly, with no trimming or case folding.
  if (*mode == "s3_multipart") {
    auto layout = check_multipart(size, *part_size, *part_count);
    if (!layout) {
      return fail(std::move(layout.error()));
    }
    plan.layout = *layout;
  } else if (*mode == "s3_single_put") {
    if (size > kMaxSinglePutBytes) {
      return invalid("single-PUT object exceeds the 5 GiB R2 limit");
    }
    // Example: a 3 GiB single PUT must declare partCount 1 and partSize 3 GiB.
    if (*part_count != 1 || *part_size != size) {
      return invalid("single-PUT layout must contain exactly one full-length part");
    }
    // A reply that already reports completion may omit the URL, because nothing is left to PUT.
    const bool complete = raw.status && is_complete_status(*raw.status);
    if (!complete && is_blank(upload_url)) {
      return invalid("uploadable single-PUT layout is missing its upload URL");
    }
    // The checksum and the headers are carried without any checks.
    plan.layout = SinglePut{std::move(upload_url), std::move(checksum),
                            headers ? std::move(*headers) : std::map<std::string, std::string>{}};
  } else {
    return invalid("unsupported upload mode " + *mode);
  }

  plan.uploadId = std::move(*upload_id);
  plan.status = std::move(raw.status);
  plan.completedParts =
      completed_parts ? std::move(*completed_parts) : std::vector<api::PartEtag>{};
  plan.completedPartNumbers =
      completed_numbers ? std::move(*completed_numbers) : std::vector<std::uint32_t>{};
  plan.contentType =
      is_blank(content_type) ? std::string("application/octet-stream") : std::move(*content_type);
  // Example: an absent batch gives 100, 0 gives 1, and 500 gives 100.
  plan.maxPartBatchSize =
      !batch ? kMaxPartBatchSize
             : static_cast<std::uint32_t>(std::clamp<std::uint64_t>(*batch, 1, kMaxPartBatchSize));
  return plan;
}

}  // namespace tovrel::upload
