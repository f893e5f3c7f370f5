/*
 * Builds the path and JSON body of each upload call that follows a transfer's creation, and sends
 * one request per call through send_api_request, with the sender token as the bearer.
 * transfer_path and upload_path encode each id as a path segment, so an unusable id fails before
 * anything is sent. upload_path takes its prefix from uploads_base, so the UploadTarget's route,
 * Web or Desktop, decides where signing and completion go. The body builders are separate
 * functions, so a body can be built without sending it.
 */
#include "core/api/upload_calls.hpp"

#include <utility>

#include "core/api/request_pipeline.hpp"
#include "core/api/resource_id.hpp"

namespace tovrel::api {

namespace {

// "/api/transfers/{transfer}/{leaf}".
Result<std::string> transfer_path(std::string_view transfer_id, std::string_view leaf) {
  auto id = encode_path_segment(transfer_id);
  // An id that cannot be a path segment ends the call here, with encode_path_segment's error.
  if (!id) {
    return fail(std::move(id.error()));
  }
  return "/api/transfers/" + *id + "/" + std::string(leaf);
}

// "{uploads base}/{upload}" followed by `leaf` ("/parts", "/complete" or nothing).
Result<std::string> upload_path(const UploadTarget& target, std::string_view upload_id,
                                std::string_view leaf) {
  auto base = uploads_base(target);
  if (!base) {
    // The failed base already has this function's result type, so it is passed on unchanged.
    return base;
  }
  auto id = encode_path_segment(upload_id);
  if (!id) {
    return fail(std::move(id.error()));
  }
  // The leaf is appended without encoding and brings its own slash. With base
  // "/api/desktop/v1/uploads", an id that encodes to itself such as "u1", and leaf "/parts", the
  // path is "/api/desktop/v1/uploads/u1/parts"; an empty leaf ends the path at the id.
  return *base + "/" + *id + std::string(leaf);
}

}  // namespace

nlohmann::json build_register_file_body(const std::string& file_id, const std::string& name,
                                        std::uint64_t size) {
  nlohmann::json body = nlohmann::json::object();
  body["fileId"] = file_id;
  body["name"] = name;
  // The size goes out as decimal text rather than a JSON number, so 5368709120 is sent as
  // "5368709120" and a size above 2^53 keeps every digit.
  body["size"] = std::to_string(size);
  return body;
}

nlohmann::json build_sign_parts_body(const std::vector<PartChecksum>& parts) {
  nlohmann::json numbers = nlohmann::json::array();
  nlohmann::json entries = nlohmann::json::array();
  // Both arrays are filled in one pass, so partNumbers and parts follow the input order.
  // Duplicates are kept, and an empty input gives two empty arrays.
  for (const PartChecksum& p : parts) {
    numbers.push_back(p.partNumber);
    nlohmann::json entry = nlohmann::json::object();
    entry["checksumCrc32"] = p.checksumCrc32;
    entry["partNumber"] = p.partNumber;
    entries.push_back(std::move(entry));
  }
  nlohmann::json body = nlohmann::json::object();
  body["partNumbers"] = std::move(numbers);
  body["parts"] = std::move(entries);
  return body;
}

nlohmann::json build_completion_body(const std::vector<PartEtag>& parts, const std::string& crc32) {
  nlohmann::json entries = nlohmann::json::array();
  for (const PartEtag& p : parts) {
    nlohmann::json entry = nlohmann::json::object();
    // A part without a known checksum gets no checksumCrc32 key at all, not a null.
    if (p.checksumCrc32) {
      entry["checksumCrc32"] = *p.checksumCrc32;
    }
    entry["etag"] = p.etag;
    entry["partNumber"] = p.partNumber;
    entries.push_back(std::move(entry));
  }
  nlohmann::json body = nlohmann::json::object();
  body["crc32"] = crc32;
  body["parts"] = std::move(entries);
  return body;
}

async::Task<Result<RegisterFileResp>> register_upload_file(std::shared_ptr<ApiClient> api,
                                                           std::string transfer_id,
                                                           std::string sender_token,
                                                           std::string file_id, std::string name,
                                                           std::uint64_t size) {
  // The leaf has no leading slash because transfer_path puts one between the id and the leaf.
  auto path = transfer_path(transfer_id, "files");
  if (!path) {
    co_return fail(std::move(path.error()));
  }
  co_return co_await send_api_request<RegisterFileResp>(
      std::move(api), Method::Post, std::move(*path), build_register_file_body(file_id, name, size),
      std::move(sender_token));
}

async::Task<Result<SignPartsResp>> sign_upload_parts(std::shared_ptr<ApiClient> api,
                                                     UploadTarget target, std::string upload_id,
                                                     std::vector<PartChecksum> parts) {
  auto path = upload_path(target, upload_id, "/parts");
  if (!path) {
    co_return fail(std::move(path.error()));
  }
  // The bearer comes from the target, which is always its sender token, on either route.
  co_return co_await send_api_request<SignPartsResp>(std::move(api), Method::Post, std::move(*path),
                                                     build_sign_parts_body(parts),
                                                     get_upload_token(target));
}

async::Task<VoidResult> request_upload_completion(std::shared_ptr<ApiClient> api,
                                                  UploadTarget target, std::string upload_id,
                                                  std::vector<PartEtag> parts, std::string crc32) {
  auto path = upload_path(target, upload_id, "/complete");
  if (!path) {
    co_return fail(std::move(path.error()));
  }
  // The reply is decoded as JSON only so that a 2xx reply which is not JSON still fails. Its
  // content is dropped below.
  auto reply = co_await send_api_request<nlohmann::json>(
      std::move(api), Method::Post, std::move(*path), build_completion_body(parts, crc32),
      get_upload_token(target));
  if (!reply) {
    co_return fail(std::move(reply.error()));
  }
  co_return VoidResult{};
}

async::Task<VoidResult> abort_upload(std::shared_ptr<ApiClient> api, std::string transfer_id,
                                     std::string sender_token, std::string upload_id) {
  // The target is always built with webTransferId set, so the DELETE goes under
  // "/api/transfers/{id}/uploads" whatever route the upload took.
  const UploadTarget web{.webTransferId = std::move(transfer_id),
                         .senderToken = std::move(sender_token)};
  // The empty leaf makes the path end at the upload id.
  auto path = upload_path(web, upload_id, "");
  if (!path) {
    co_return fail(std::move(path.error()));
  }
  co_return co_await send_api_request_no_content(std::move(api), Method::Delete, std::move(*path),
                                                 std::nullopt, get_upload_token(web));
}

async::Task<Result<FinalizeResp>> finalize_transfer(std::shared_ptr<ApiClient> api,
                                                    std::string transfer_id,
                                                    std::string sender_token,
                                                    nlohmann::json finalize_body) {
  auto path = transfer_path(transfer_id, "finalize");
  if (!path) {
    co_return fail(std::move(path.error()));
  }
  // finalize_body is sent exactly as the caller built it.
  co_return co_await send_api_request<FinalizeResp>(std::move(api), Method::Post, std::move(*path),
                                                    std::move(finalize_body),
                                                    std::move(sender_token));
}

}  // namespace tovrel::api
