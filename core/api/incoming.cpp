/*
 * Lists transfers sent to the account while they are still uploading, reads one live transfer and
 * starts a download of chosen files of it. Each call checks the ids it puts in a path with
 * check_resource_id and then goes through send_authorized with a required token.
 * write_incoming_page turns a fetched page into fixed-order JSON for output.
 */
#include "core/api/incoming.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "core/api/authorized_request.hpp"
#include "core/api/resource_id.hpp"

namespace tovrel::api {

namespace {

// The id is inserted as given, so callers run check_resource_id on it first.
std::string live_path(std::string_view transfer_id) {
  return "/api/desktop/v1/transfers/" + std::string(transfer_id) + "/live";
}

nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

}  // namespace

async::Task<Result<IncomingPage>> list_incoming(std::shared_ptr<ApiClient> api,
                                                std::optional<std::string> cursor) {
  // Held as a Result so that a refused cursor can travel into send_authorized and fail there,
  // after the token step.
  Result<std::string> path = std::string("/api/desktop/v1/incoming");
  if (cursor) {
    // A refused cursor fails only after the token, so that a stale token has been refreshed and
    // stored either way.
    if (auto ok = check_resource_id(*cursor); !ok) {
      path = fail(std::move(ok.error()));
    } else {
      *path += "?cursor=" + *cursor;
    }
  }
  co_return co_await send_authorized<IncomingPage>(std::move(api), Method::Get, std::move(path),
                                                   std::nullopt);
}

async::Task<Result<LivePackage>> get_live_package(std::shared_ptr<ApiClient> api,
                                                  std::string transfer_id) {
  // Here the id is tested before the token, so a bad id costs no token fetch or refresh.
  if (auto ok = check_resource_id(transfer_id); !ok) {
    co_return fail(std::move(ok.error()));
  }
  co_return co_await send_authorized<LivePackage>(std::move(api), Method::Get,
                                                  live_path(transfer_id), std::nullopt);
}

async::Task<Result<DownloadCreateResp>> create_live_download(std::shared_ptr<ApiClient> api,
                                                             std::string transfer_id,
                                                             std::vector<std::string> file_ids) {
  if (auto ok = check_resource_id(transfer_id); !ok) {
    co_return fail(std::move(ok.error()));
  }
  // File ids are moved in their given order with no check; an empty vector sends "fileIds":[].
  nlohmann::json ids = nlohmann::json::array();
  for (std::string& id : file_ids) {
    ids.push_back(std::move(id));
  }
  nlohmann::json body = nlohmann::json::object();
  body["fileIds"] = std::move(ids);
  co_return co_await send_authorized<DownloadCreateResp>(std::move(api), Method::Post,
                                                         live_path(transfer_id), std::move(body));
}

std::string write_incoming_page(const IncomingPage& page) {
  // ordered_json keeps the declaration order that this output promises.
  nlohmann::ordered_json packages = nlohmann::ordered_json::array();
  for (const LivePackage& p : page.packages) {
    nlohmann::ordered_json files = nlohmann::ordered_json::array();
    for (const LiveFile& f : p.files) {
      nlohmann::ordered_json file = nlohmann::ordered_json::object();
      file["fileId"] = f.fileId;
      file["name"] = f.name;
      // Written as a JSON number, while crc32 stays the service's text.
      file["sizeBytes"] = f.sizeBytes;
      file["crc32"] = f.crc32;
      files.push_back(std::move(file));
    }
    nlohmann::ordered_json package = nlohmann::ordered_json::object();
    package["id"] = p.id;
    package["title"] = optional_text(p.title);
    package["status"] = p.status;
    package["folderName"] = p.folderName;
    package["closed"] = p.closed;
    package["files"] = std::move(files);
    packages.push_back(std::move(package));
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["packages"] = std::move(packages);
  // On the last page the key is still written, with the value null.
  out["nextCursor"] = optional_text(page.nextCursor);
  // dump(-1) writes everything on one line, and error_handler_t::replace puts U+FFFD in place of
  // invalid UTF-8 in names instead of throwing.
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace tovrel::api
