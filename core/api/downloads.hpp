#pragma once
// Transfer codes from what the user typed, and the creation of a download for a code.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/api/api_client.hpp"
#include "core/api/manifest.hpp"
#include "core/async/task.hpp"
#include "core/base/error.hpp"
#include "core/json/record.hpp"

namespace tovrel::api {

// The reply of a download creation and of a live download.
struct DownloadCreateResp {
  std::string downloadId;
  std::optional<Manifest> manifest;  // the first page, when the service includes one

  bool operator==(const DownloadCreateResp&) const = default;
};

// Carries presigned URLs: failures never quote its strings.
constexpr auto json_record(std::type_identity<DownloadCreateResp>) {
  using R = DownloadCreateResp;
  return json::record<R>("DownloadCreateResp")
      .redacting()
      .field("downloadId", &R::downloadId)
      .field("manifest", &R::manifest);
}

// The transfer code (6-32 of a-z and 0-9) of a share link ("…/t/{code}…") or of a bare code;
// none when the text holds no valid code.
std::optional<std::string> transfer_code_from_link(std::string_view text);

// POST "/api/desktop/v1/downloads/create". Goes with the account token when one can be had and
// without one otherwise, so that public links work signed out. One request, no retry.
async::Task<Result<DownloadCreateResp>> create_download(std::shared_ptr<ApiClient> api,
                                                        std::string code,
                                                        std::optional<std::string> password);

}  // namespace tovrel::api
