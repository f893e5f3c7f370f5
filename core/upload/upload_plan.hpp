#pragma once
// The validated plan of one file's upload, and the route that the calls of that upload take.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/api/upload_plan_records.hpp"
#include "core/base/error.hpp"

namespace tovrel::api {
struct UploadTarget;
}  // namespace tovrel::api

namespace tovrel::upload {

// Where the calls of one file's upload go; both forms authenticate with the transfer's sender
// token. Saved in the upload-session state as "desktop" or "web".
struct UploadRoute {
  struct Desktop {
    std::string senderToken;
    bool operator==(const Desktop&) const = default;
  };
  struct Web {
    std::string transferId;
    std::string senderToken;
    bool operator==(const Web&) const = default;
  };

  std::variant<Desktop, Web> form;

  static UploadRoute desktop(std::string sender_token) {
    return {Desktop{std::move(sender_token)}};
  }
  static UploadRoute web(std::string transfer_id, std::string sender_token) {
    return {Web{std::move(transfer_id), std::move(sender_token)}};
  }

  bool is_web() const { return std::holds_alternative<Web>(form); }
  const std::string& sender_token() const;
  // The same route as the service calls take it.
  api::UploadTarget upload_target() const;
  // "/api/desktop/v1/uploads", or "/api/transfers/{}/uploads" with the transfer id written as one
  // path segment (a saved id must not reach other paths); an id that cannot be one fails with
  // Other "Invalid resource id.".
  Result<std::string> uploads_base() const;
  // The initialisation: "/api/desktop/v1/uploads/init", or the Web uploads base itself.
  Result<std::string> init_path() const;

  bool operator==(const UploadRoute&) const = default;
};

// One presigned PUT of the whole file.
struct SinglePut {
  std::optional<std::string> uploadUrl;      // absent only when the upload is already complete
  std::optional<std::string> checksumCrc32;  // the CRC-32 the service bound into the URL (base64)
  std::map<std::string, std::string> requiredHeaders;

  bool operator==(const SinglePut&) const = default;
};

// Parts of partSize bytes, the last one possibly shorter.
struct Multipart {
  std::uint64_t partSize = 0;
  std::uint32_t partCount = 0;  // 1-10000

  bool operator==(const Multipart&) const = default;
};

using UploadLayout = std::variant<SinglePut, Multipart>;

struct UploadPlan {
  std::string uploadId;  // as received, white space kept
  std::vector<api::PartEtag> completedParts;
  std::vector<std::uint32_t> completedPartNumbers;  // carried without validation
  std::string contentType;                          // "application/octet-stream" when none or blank
  std::optional<std::string> status;                // top level of the reply only
  UploadLayout layout;
  std::uint32_t maxPartBatchSize = 100;  // 1-100

  bool operator==(const UploadPlan&) const = default;
};

inline constexpr std::uint32_t kMaxPartCount = 10000;
inline constexpr std::uint32_t kMaxPartBatchSize = 100;
inline constexpr std::uint64_t kMaxSinglePutBytes = 5ULL << 30;     // 5 GiB
inline constexpr std::uint64_t kMaxPartBytes = 5ULL << 30;          // 5 GiB
inline constexpr std::uint64_t kMinNonFinalPartBytes = 5ULL << 20;  // 5 MiB
inline constexpr std::uint64_t kMaxMultipartBytes = 5ULL << 40;     // 5 TiB

// Merges the three places of the reply (each field from "directUpload", else "upload", else
// the top level; the upload id from the top level first) and checks the layout against the size
// that the client sent. Pure. Every failure is Other; all but the missing upload id start with
// "invalid direct R2 upload plan: ".
Result<UploadPlan> validate_upload_plan(api::UploadInitRaw raw, std::uint64_t size);

// The route of a saved upload session, from its transferId, senderToken and route text. Other
// "resume state is missing transferId", then "resume state is missing senderToken", when one is
// absent; the route text exactly "web" gives Web, any other text Desktop.
Result<UploadRoute> resolve_upload_route(const std::optional<std::string>& transfer_id,
                                         const std::optional<std::string>& sender_token,
                                         std::string_view route);

// True when the status, trimmed of white space and with ASCII letters lower-cased, is exactly
// "complete" or "completed".
bool is_complete_status(std::string_view status);

}  // namespace tovrel::upload
