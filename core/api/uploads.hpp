#pragma once
// The upload of one file on the service: where its calls go, its initialisation (which creates
// the server-side upload, or finds again the one an earlier attempt created) and its status.
// Both calls return the raw record; the upload engine validates it with
// upload::validate_upload_plan against the size it sent.

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/api/api_client.hpp"
#include "core/api/request_pipeline.hpp"
#include "core/api/upload_plan_records.hpp"
#include "core/async/task.hpp"
#include "core/base/error.hpp"

namespace tovrel::api {

// The Desktop initialisation path; only a 429 to exactly this path pauses uploads.
inline constexpr std::string_view kUploadInitPath = "/api/desktop/v1/uploads/init";

// The route of one file's upload as plain values (the upload engine makes it from its
// UploadRoute): Web under the given transfer when webTransferId is set, else Desktop. Every call
// through it carries the transfer's sender token.
struct UploadTarget {
  std::optional<std::string> webTransferId;
  std::string senderToken;

  bool operator==(const UploadTarget&) const = default;
};

// The bearer token of every call through the target: its sender token.
std::string get_upload_token(const UploadTarget& target);

// "/api/desktop/v1/uploads", or "/api/transfers/{id}/uploads" for Web. Fails only for a transfer
// id that cannot be a path segment.
Result<std::string> uploads_base(const UploadTarget& target);

// POST "/api/desktop/v1/uploads/init" (Desktop; a 429 there pauses every upload initialisation of
// the process for the wait of parse_retry_after) or the Web uploads base. "crc32" and "fileId"
// are sent only when given.
async::Task<Result<UploadInitRaw>> init_upload(std::shared_ptr<ApiClient> api, UploadTarget target,
                                               std::string transfer_id, std::string file_name,
                                               std::uint64_t file_size, std::string plan_request_id,
                                               std::optional<std::string> file_id,
                                               std::optional<std::string> crc32);

// GET "{uploads base}/{upload id}/status".
async::Task<Result<UploadInitRaw>> get_upload_status(std::shared_ptr<ApiClient> api,
                                                     UploadTarget target, std::string upload_id);

// The request pipeline decoding an UploadInitRaw.
async::Task<Result<UploadInitRaw>> request_upload_init(std::shared_ptr<ApiClient> api,
                                                       Method method, std::string path,
                                                       std::optional<nlohmann::json> body,
                                                       std::optional<std::string> token);

// The init request body; keys go out in byte order.
nlohmann::json build_upload_init_body(const std::string& transfer_id, const std::string& file_name,
                                      std::uint64_t file_size, const std::string& plan_request_id,
                                      const std::optional<std::string>& file_id,
                                      const std::optional<std::string>& crc32);

}  // namespace tovrel::api
