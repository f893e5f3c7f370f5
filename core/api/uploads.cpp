/*
 * Decides where one file's upload calls go, and sends its initialisation and status requests.
 * UploadTarget chooses the route: with webTransferId set, calls go under that transfer's encoded
 * uploads path, otherwise under the Desktop base. Either way, target.senderToken is the bearer. On
 * Desktop, init_upload exchanges the raw reply itself, so that a 429 can lengthen the upload pause
 * kept in api->limits before the reply becomes a result. The Web initialisation and the status
 * call go through request_upload_init.
 */
#include "core/api/uploads.hpp"

#include <chrono>
#include <utility>

#include "core/api/resource_id.hpp"

namespace tovrel::api {

namespace {

constexpr std::string_view kDesktopUploadsBase = "/api/desktop/v1/uploads";

}  // namespace

std::string get_upload_token(const UploadTarget& target) {
  return target.senderToken;
}

Result<std::string> uploads_base(const UploadTarget& target) {
  // Without a web transfer id the route is Desktop, and the fixed base needs no encoding.
  if (!target.webTransferId) {
    return std::string(kDesktopUploadsBase);
  }
  auto id = encode_path_segment(*target.webTransferId);
  if (!id) {
    return fail(std::move(id.error()));
  }
  // For example, transfer id "t1" gives "/api/transfers/t1/uploads".
  return "/api/transfers/" + *id + "/uploads";
}

nlohmann::json build_upload_init_body(const std::string& transfer_id, const std::string& file_name,
                                      std::uint64_t file_size, const std::string& plan_request_id,
                                      const std::optional<std::string>& file_id,
                                      const std::optional<std::string>& crc32) {
  nlohmann::json body = nlohmann::json::object();
  // The optional keys are left out entirely, never sent as null.
  if (crc32) {
    body["crc32"] = *crc32;
  }
  if (file_id) {
    body["fileId"] = *file_id;
  }
  body["fileName"] = file_name;
  // Decimal text, as in the file registration body.
  body["fileSize"] = std::to_string(file_size);
  body["planRequestId"] = plan_request_id;
  body["supportsDirectUpload"] = true;
  body["transferId"] = transfer_id;
  return body;
}

async::Task<Result<UploadInitRaw>> request_upload_init(std::shared_ptr<ApiClient> api,
                                                       Method method, std::string path,
                                                       std::optional<nlohmann::json> body,
                                                       std::optional<std::string> token) {
  co_return co_await send_api_request<UploadInitRaw>(std::move(api), method, std::move(path),
                                                     std::move(body), std::move(token));
}

async::Task<Result<UploadInitRaw>> init_upload(std::shared_ptr<ApiClient> api, UploadTarget target,
                                               std::string transfer_id, std::string file_name,
                                               std::uint64_t file_size, std::string plan_request_id,
                                               std::optional<std::string> file_id,
                                               std::optional<std::string> crc32) {
  std::string token = get_upload_token(target);
  nlohmann::json body =
      build_upload_init_body(transfer_id, file_name, file_size, plan_request_id, file_id, crc32);
  if (target.webTransferId) {
    // On the Web route the initialisation path is the uploads base itself, and a 429 there
    // pauses nothing.
    auto base = uploads_base(target);
    if (!base) {
      co_return fail(std::move(base.error()));
    }
    co_return co_await request_upload_init(std::move(api), Method::Post, std::move(*base),
                                           std::move(body), std::move(token));
  }
  // The limits and the cool-down are read before api is moved into the exchange, because api
  // cannot be used after the move.
  std::shared_ptr<limits::TransferLimits> limits = api->limits;
  const std::chrono::milliseconds cool_down = api->callLimits.uploadCoolDown;
  auto reply =
      co_await exchange_api_request(std::move(api), Method::Post, std::string(kUploadInitPath),
                                    std::move(body), std::move(token));
  if (!reply) {
    co_return fail(std::move(reply.error()));
  }
  // The pause is set first; finish_api_reply then turns the reply, the 429 included, into this
  // call's result. parse_retry_after is given the Retry-After value, the body, the current time
  // and the client's uploadCoolDown.
  if (reply->status == 429) {
    // The service is overloaded: every upload start of the process waits for as long as it asks.
    limits::extend_upload_pause(
        *limits, parse_retry_after(reply->retryAfter, reply->body, std::chrono::system_clock::now(),
                                   cool_down));
  }
  // The reply is finished under kUploadInitPath, the path it was sent to.
  co_return finish_api_reply<UploadInitRaw>(kUploadInitPath, *reply);
}

async::Task<Result<UploadInitRaw>> get_upload_status(std::shared_ptr<ApiClient> api,
                                                     UploadTarget target, std::string upload_id) {
  auto base = uploads_base(target);
  if (!base) {
    co_return fail(std::move(base.error()));
  }
  // The upload id is encoded as well, so an id such as "u1" on the Desktop route gives
  // "/api/desktop/v1/uploads/u1/status".
  auto id = encode_path_segment(upload_id);
  if (!id) {
    co_return fail(std::move(id.error()));
  }
  co_return co_await request_upload_init(std::move(api), Method::Get, *base + "/" + *id + "/status",
                                         std::nullopt, get_upload_token(target));
}

}  // namespace tovrel::api
