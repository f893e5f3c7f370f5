#pragma once
// The calls of one transfer's upload after its creation: file registration, part signing,
// multipart completion, abort, and the finalize that yields the share link. Each sends exactly one
// request with the transfer's sender token; retries and checks of the answers are the engine's.

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/api/api_client.hpp"
#include "core/api/upload_plan_records.hpp"
#include "core/api/uploads.hpp"
#include "core/async/task.hpp"
#include "core/base/error.hpp"
#include "core/json/flexible_u64.hpp"
#include "core/json/record.hpp"

namespace tovrel::api {

struct RegisterFileResp {
  std::string fileId;  // must equal the fileId that was sent

  bool operator==(const RegisterFileResp&) const = default;
};

constexpr auto json_record(std::type_identity<RegisterFileResp>) {
  return json::record<RegisterFileResp>("RegisterFileResp")
      .field("fileId", &RegisterFileResp::fileId);
}

struct SignedPartUrl {
  std::uint32_t partNumber = 0;
  std::string url;  // presigned PUT of the part
  std::optional<std::uint64_t> contentLength;
  std::optional<std::string> checksumCrc32;  // the CRC-32 the signature binds
  std::map<std::string, std::string> requiredHeaders;

  bool operator==(const SignedPartUrl&) const = default;
};

// Carries a presigned URL: failures never quote its strings.
constexpr auto json_record(std::type_identity<SignedPartUrl>) {
  using R = SignedPartUrl;
  return json::record<R>("SignedPartUrl")
      .redacting()
      .field("partNumber", &R::partNumber)
      .field("url", &R::url)
      .field<json::V>("contentLength", &R::contentLength)
      .field("checksumCrc32", &R::checksumCrc32, {.aliases = {"checksumCRC32"}})
      .field("requiredHeaders", &R::requiredHeaders, {.defaulted = true});
}

struct SignPartsResp {
  std::vector<SignedPartUrl> urls;  // in the service's order
  std::optional<std::uint64_t> expiresInSeconds;

  bool operator==(const SignPartsResp&) const = default;
};

constexpr auto json_record(std::type_identity<SignPartsResp>) {
  using R = SignPartsResp;
  return json::record<R>("SignPartsResp")
      .redacting()
      .field("urls", &R::urls)
      .field<json::V>("expiresInSeconds", &R::expiresInSeconds);
}

struct FinalizeResp {
  std::string url;  // the transfer's share link

  bool operator==(const FinalizeResp&) const = default;
};

// Carries the share link: failures never quote its strings.
constexpr auto json_record(std::type_identity<FinalizeResp>) {
  return json::record<FinalizeResp>("FinalizeResp").redacting().field("url", &FinalizeResp::url);
}

// One part of a signing request.
struct PartChecksum {
  std::uint32_t partNumber = 0;
  std::string checksumCrc32;  // base64 of the part's CRC-32, as the storage header carries it

  bool operator==(const PartChecksum&) const = default;
};

// POST "/api/transfers/{transfer}/files" {"fileId","name","size" (decimal text)}.
async::Task<Result<RegisterFileResp>> register_upload_file(std::shared_ptr<ApiClient> api,
                                                           std::string transfer_id,
                                                           std::string sender_token,
                                                           std::string file_id, std::string name,
                                                           std::uint64_t size);

// POST "{uploads base}/{upload}/parts"
// {"partNumbers":[…],"parts":[{"checksumCrc32","partNumber"}]}, both in the order given.
async::Task<Result<SignPartsResp>> sign_upload_parts(std::shared_ptr<ApiClient> api,
                                                     UploadTarget target, std::string upload_id,
                                                     std::vector<PartChecksum> parts);

// POST "{uploads base}/{upload}/complete" {"crc32","parts"}; crc32 is 8 lower-case hexadecimal
// digits. The 2xx reply must be JSON; its content is not used.
async::Task<VoidResult> request_upload_completion(std::shared_ptr<ApiClient> api,
                                                  UploadTarget target, std::string upload_id,
                                                  std::vector<PartEtag> parts, std::string crc32);

// DELETE "/api/transfers/{transfer}/uploads/{upload}": always the Web base, whichever route the
// upload took.
async::Task<VoidResult> abort_upload(std::shared_ptr<ApiClient> api, std::string transfer_id,
                                     std::string sender_token, std::string upload_id);

// POST "/api/transfers/{transfer}/finalize" with the finalize object (the bodyValue of the
// engine's FinalizeOptions) sent unchanged; {} for no options.
async::Task<Result<FinalizeResp>> finalize_transfer(std::shared_ptr<ApiClient> api,
                                                    std::string transfer_id,
                                                    std::string sender_token,
                                                    nlohmann::json finalize_body);

// The request bodies, keys in byte order.
nlohmann::json build_register_file_body(const std::string& file_id, const std::string& name,
                                        std::uint64_t size);
nlohmann::json build_sign_parts_body(const std::vector<PartChecksum>& parts);
nlohmann::json build_completion_body(const std::vector<PartEtag>& parts, const std::string& crc32);

}  // namespace tovrel::api
