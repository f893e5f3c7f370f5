#pragma once
// Transfers that other people send to the signed-in account while they are still being uploaded:
// the listing, the live state of one transfer, and a download of chosen files of it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/api/api_client.hpp"
#include "core/api/downloads.hpp"
#include "core/async/task.hpp"
#include "core/base/error.hpp"
#include "core/json/flexible_u64.hpp"
#include "core/json/record.hpp"

namespace tovrel::api {

struct LiveFile {
  std::string fileId;
  std::string name;
  std::uint64_t sizeBytes = 0;
  std::string crc32;  // the service's text, not checked here

  bool operator==(const LiveFile&) const = default;
};

constexpr auto json_record(std::type_identity<LiveFile>) {
  using R = LiveFile;
  return json::record<R>("LiveFile")
      .field("fileId", &R::fileId)
      .field("name", &R::name)
      .field<json::V>("sizeBytes", &R::sizeBytes)
      .field("crc32", &R::crc32);
}

struct LivePackage {
  std::string id;
  std::optional<std::string> title;
  std::string status;  // "DRAFT" is shown as "PENDING"; every other word as received
  std::string folderName;
  bool closed = false;
  std::vector<LiveFile> files;

  bool operator==(const LivePackage&) const = default;
};

constexpr auto json_record(std::type_identity<LivePackage>) {
  using R = LivePackage;
  return json::record<R>("LivePackage")
      .field("id", &R::id)
      .field("title", &R::title, {.array_required = true})
      .field("status", &R::status)
      .field("folderName", &R::folderName)
      .field("closed", &R::closed, {.defaulted = true})
      .field("files", &R::files, {.defaulted = true});
}

struct IncomingPage {
  std::vector<LivePackage> packages;
  std::optional<std::string> nextCursor;  // none on the last page

  bool operator==(const IncomingPage&) const = default;
};

constexpr auto json_record(std::type_identity<IncomingPage>) {
  using R = IncomingPage;
  return json::record<R>("IncomingPage")
      .field("packages", &R::packages)
      .field("nextCursor", &R::nextCursor, {.array_required = true});
}

// GET "/api/desktop/v1/incoming[?cursor=…]" with the account token. The cursor must pass
// check_resource_id; it is tested after the token was fetched.
async::Task<Result<IncomingPage>> list_incoming(std::shared_ptr<ApiClient> api,
                                                std::optional<std::string> cursor);

// GET "/api/desktop/v1/transfers/{id}/live" with the account token; the id is tested first.
async::Task<Result<LivePackage>> get_live_package(std::shared_ptr<ApiClient> api,
                                                  std::string transfer_id);

// POST "/api/desktop/v1/transfers/{id}/live" {"fileIds":[…]} with the account token; the id is
// tested first, the file ids are sent as given.
async::Task<Result<DownloadCreateResp>> create_live_download(std::shared_ptr<ApiClient> api,
                                                             std::string transfer_id,
                                                             std::vector<std::string> file_ids);

// The written form of a page for --json output: one compact object, keys in declaration order,
// a missing title or cursor written as null.
std::string write_incoming_page(const IncomingPage& page);

}  // namespace tovrel::api
