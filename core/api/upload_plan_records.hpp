#pragma once
// The service's description of one server-side upload (the reply of the upload initialisation
// and of the status call), and the parts that storage already holds. Read leniently here and
// validated by upload::validate_upload_plan; every field is optional.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/base/error.hpp"
#include "core/json/flexible_u64.hpp"
#include "core/json/record.hpp"

namespace tovrel::api {

// One part that storage holds; also sent back, one per part, to complete a multipart upload.
struct PartEtag {
  std::uint32_t partNumber = 0;  // counted from 1; a plain JSON integer
  std::string etag;
  std::optional<std::string> checksumCrc32;  // the part's CRC-32 as the service reports it

  bool operator==(const PartEtag&) const = default;
};

constexpr auto json_record(std::type_identity<PartEtag>) {
  return json::record<PartEtag>("PartEtag")
      .field("partNumber", &PartEtag::partNumber)
      .field("etag", &PartEtag::etag)
      .field("checksumCrc32", &PartEtag::checksumCrc32, {.aliases = {"checksumCRC32"}});
}

// The members "upload" and "directUpload": the facts of one upload as the top level of
// UploadInitRaw carries them too.
struct DirectUploadRaw {
  std::optional<std::string> uploadId;
  std::optional<std::string> provider;
  std::optional<std::string> mode;
  std::optional<std::uint64_t> fileSize;
  std::optional<std::uint64_t> partSize;
  std::optional<std::uint64_t> partCount;
  std::optional<std::string> uploadUrl;
  std::optional<std::vector<PartEtag>> completedParts;
  std::optional<std::vector<std::uint32_t>> completedPartNumbers;
  std::optional<std::uint64_t> maxPartBatchSize;
  std::optional<std::string> contentType;
  std::optional<std::string> checksumCrc32;
  std::optional<std::string> checksumAlgorithm;
  std::optional<std::map<std::string, std::string>> requiredHeaders;

  bool operator==(const DirectUploadRaw&) const = default;
};

// The fields after the upload id, in declaration order: the same in DirectUploadRaw and at the
// top level of UploadInitRaw.
template <class Table>
constexpr auto with_upload_facts(Table table) {
  using R = DirectUploadRaw;
  return table.field("provider", &R::provider)
      .field("mode", &R::mode)
      .template field<json::V>("fileSize", &R::fileSize)
      .template field<json::V>("partSize", &R::partSize)
      .template field<json::V>("partCount", &R::partCount)
      .field("uploadUrl", &R::uploadUrl)
      .field("completedParts", &R::completedParts)
      .field("completedPartNumbers", &R::completedPartNumbers)
      .template field<json::V>("maxPartBatchSize", &R::maxPartBatchSize)
      .field("contentType", &R::contentType)
      .field("checksumCrc32", &R::checksumCrc32, {.aliases = {"checksumCRC32"}})
      .field("checksumAlgorithm", &R::checksumAlgorithm)
      .field("requiredHeaders", &R::requiredHeaders);
}

// Carries a presigned URL: failures never quote its strings.
constexpr auto json_record(std::type_identity<DirectUploadRaw>) {
  return with_upload_facts(json::record<DirectUploadRaw>("DirectUploadRaw")
                               .redacting()
                               .field("uploadId", &DirectUploadRaw::uploadId, {.aliases = {"id"}}));
}

// The top level holds the same facts as its two members, and the status.
struct UploadInitRaw : DirectUploadRaw {
  std::optional<std::string> status;  // only the top level has one
  std::optional<DirectUploadRaw> upload;
  std::optional<DirectUploadRaw> directUpload;  // the canonical envelope

  bool operator==(const UploadInitRaw&) const = default;
};

// Carries a presigned URL: failures never quote its strings. The array form needs at least the
// upload id.
constexpr auto json_record(std::type_identity<UploadInitRaw>) {
  using R = UploadInitRaw;
  return with_upload_facts(
      json::record<R>("UploadInitRaw")
          .redacting()
          .field("uploadId", &R::uploadId, {.aliases = {"id"}, .array_required = true})
          .field("status", &R::status)
          .field("upload", &R::upload)
          .field("directUpload", &R::directUpload));
}

// One UploadInitRaw from a reply body; failures are the reader's Other text with its position.
Result<UploadInitRaw> read_upload_init_response(std::string_view body);

}  // namespace tovrel::api
