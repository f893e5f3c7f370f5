#pragma once
// The PUT of one byte range of an upload source to one presigned storage URL: the body streamed
// from the file while it goes out, paid through the upload bandwidth bucket and counted into
// progress, and then proved to be exactly the requested bytes with the signed CRC-32, so that a
// file that changes during the send is never recorded as uploaded.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/async/task.hpp"
#include "core/base/error.hpp"
#include "core/base/stop_flag.hpp"
#include "core/net/http_request.hpp"
#include "core/upload/upload_source.hpp"

namespace tovrel::api {
struct ApiClient;
}
namespace tovrel::progress {
class TransferContext;
}

namespace tovrel::upload {

// The CRC-32 of the bytes about to be sent, and its text (encode_crc32_base64).
struct ExpectedChecksum {
  std::uint32_t crc = 0;
  std::string text;
  bool operator==(const ExpectedChecksum&) const = default;
};

// One PUT: the URL, which file and which range of it, and what goes with them.
struct StoragePut {
  std::string url;
  std::filesystem::path path;
  UploadFileIdentity identity;
  // Those that came with the URL; of them only the checksum header is ever sent.
  std::map<std::string, std::string> requiredHeaders;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::optional<std::string> contentType;  // the plan's for a single PUT, none for a part
  std::optional<ExpectedChecksum> expected;
};

struct StoragePutResult {
  std::string etag;          // without its surrounding double quotes
  std::uint32_t crc32 = 0;   // of the bytes sent; equals the expected one when there was one
  bool operator==(const StoragePutResult&) const = default;
};

// How long a PUT may go without progress. The program always uses the defaults; tests shorten
// them.
struct StoragePutLimits {
  // No further body bytes taken by the transport and no answer.
  std::chrono::steady_clock::duration idle = std::chrono::seconds(300);
  // Between pieces of an error answer's body.
  std::chrono::steady_clock::duration error_body_idle = std::chrono::seconds(90);
};

// Sends the range under a permit of the part-PUT pool and the diagnostics stage "put". Errors:
// Cancelled (the flag, at the permit, during the send or the error body); Network (no progress
// within the idle limit: "upload made no progress before storage responded", transport failures);
// Api {status, "PART_PUT_HTTP_{status}", first 200 characters of the body} for a status outside
// 200-299, redirects included (they are never followed); Io (open, short read "short read: sent
// {} of {} bytes"); Other (the URL is not https outside this computer, the source changed while
// opening, "signed checksum header changed before PUT", "storage did not return an ETag", "file
// changed while an upload part was being sent", "invalid header value for {}"). No text holds the
// URL. Every failure takes back from progress exactly what this attempt credited to it.
async::Task<Result<StoragePutResult>> put_upload_part(std::shared_ptr<api::ApiClient> api,
                                                      StoragePut put,
                                                      std::shared_ptr<progress::TransferContext> context,
                                                      StopFlag stop, StoragePutLimits limits = {});

// The size of each piece read from the file: 4 MiB, or a tenth of a second's worth of an upload
// bandwidth limit (at least 1 byte), capped at 4 MiB.
std::size_t upload_piece_size(std::optional<std::uint64_t> upload_limit_bps);

}  // namespace tovrel::upload
