#pragma once
// The manifest of a download: the files it delivers, each with its presigned storage address.
// The service hands it out in pages chained by cursors; fetch_manifest_pages joins them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/api/api_client.hpp"
#include "core/async/task.hpp"
#include "core/base/error.hpp"
#include "core/json/flexible_u64.hpp"
#include "core/json/record.hpp"

namespace tovrel::api {

struct ManifestFile {
  std::optional<std::string> fileId;
  std::string fileName;
  std::optional<std::string> relativePath;
  std::uint64_t sizeBytes = 0;
  std::optional<std::string> crc32;  // 8 hexadecimal digits
  std::string url;                   // presigned; a renewal replaces it
  std::optional<std::string> expiresAt;
  std::optional<bool> rangeSupported;  // an explicit false means: fetch in one request

  bool operator==(const ManifestFile&) const = default;
};

// Carries a presigned URL: failures never quote its strings.
constexpr auto json_record(std::type_identity<ManifestFile>) {
  using R = ManifestFile;
  return json::record<R>("ManifestFile")
      .redacting()
      .field("fileId", &R::fileId, {.aliases = {"id", "mediaId"}})
      .field("fileName", &R::fileName, {.aliases = {"name"}})
      .field("relativePath", &R::relativePath)
      .field<json::V>("sizeBytes", &R::sizeBytes, {.aliases = {"size"}})
      .field("crc32", &R::crc32)
      .field("url", &R::url)
      .field("expiresAt", &R::expiresAt)
      .field("rangeSupported", &R::rangeSupported);
}

// One page as the service sends it, and also the joined result (which never has a nextCursor).
struct Manifest {
  std::optional<std::string> downloadId;
  std::optional<std::string> expiresAt;
  std::vector<ManifestFile> files;
  std::optional<std::string> nextCursor;
  std::optional<nlohmann::json> transfer;  // kept as sent, not interpreted
  std::optional<std::string> title;

  bool operator==(const Manifest&) const = default;
};

constexpr auto json_record(std::type_identity<Manifest>) {
  using R = Manifest;
  return json::record<R>("Manifest")
      .redacting()
      .field("downloadId", &R::downloadId)
      .field("expiresAt", &R::expiresAt)
      .field("files", &R::files, {.defaulted = true})
      .field("nextCursor", &R::nextCursor)
      .field("transfer", &R::transfer)
      .field("title", &R::title);
}

enum class ManifestKind {
  Manifest,  // GET: the manifest as it stands
  Renew,     // POST with {}: the same files with fresh storage addresses
};

// The fixed limits of a listing; the program always uses the defaults.
struct ManifestPaging {
  std::chrono::steady_clock::duration rateLimitWait = std::chrono::seconds(30);
  unsigned rateLimitWaitsPerPage = 3;
  // A listing that keeps naming new cursors is stopped here rather than read without end.
  std::size_t maxPages = 100000;
};

// Reads every page of one download's manifest and joins them: the first page as it came, the
// files of each later page appended in order. HTTP 429 on a page is waited out (30 s, at most
// three times per page); any other failure ends the listing with that error unchanged. Pages
// that fail to read give Other "unexpected manifest response: {}"; a cursor that comes back
// gives Other "server repeated a manifest cursor". Every attempt sends the account token when
// one can be had; signed out, or when the refresh fails, the pages go without it.
async::Task<Result<Manifest>> fetch_manifest_pages(std::shared_ptr<ApiClient> api,
                                                   std::string download_id, ManifestKind kind,
                                                   ManifestPaging paging = {});
async::Task<Result<Manifest>> fetch_manifest(std::shared_ptr<ApiClient> api,
                                             std::string download_id);
async::Task<Result<Manifest>> renew_manifest(std::shared_ptr<ApiClient> api,
                                             std::string download_id);

// The paging itself, apart from the transport.

// One attempt at one page: the request path (with its query) to the decoded JSON reply.
using ManifestPageFetch = std::function<async::Task<Result<nlohmann::json>>(std::string path)>;

async::Task<Result<Manifest>> fetch_manifest_pages_with(ManifestPageFetch fetch,
                                                        std::string download_id, ManifestKind kind,
                                                        ManifestPaging paging = {});

// "/api/desktop/v1/downloads/{id}/{manifest|renew}?paged=1[&cursor=...]", the cursor
// form-encoded. Fails only for a download id that cannot be a path segment.
Result<std::string> manifest_page_path(std::string_view download_id, ManifestKind kind,
                                       const std::optional<std::string>& cursor);

// application/x-www-form-urlencoded bytes: letters, digits and "*-._" kept, space as "+",
// everything else "%XX" in upper case.
std::string form_urlencode(std::string_view value);

}  // namespace tovrel::api
