#pragma once
// The ranged GET of one chunk of one manifest file from its presigned storage URL, written
// straight into the partial file at the chunk's offset with the chunk's CRC-32 computed on the
// way. It owns everything that can go wrong with one range: deadlines, the status and
// Content-Range rules, length checks, bandwidth, progress and its undoing, up to 5 attempts, and
// the renewal of refused URLs. Recording a finished chunk is the caller's job.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/async/task.hpp"
#include "core/base/error.hpp"
#include "core/download/download_run.hpp"

namespace tovrel::download {

// The byte range of one chunk; `last` is inclusive.
struct RangeGeometry {
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // exclusive
  std::uint64_t last = 0;
  bool operator==(const RangeGeometry&) const = default;
};

// Other "download range offset overflow" when chunkIndex × chunkSize does not fit in 64 bits,
// "download range is empty" when the chunk ends at 0. The end is capped at the file size, the
// sum saturating.
Result<RangeGeometry> range_geometry(std::uint64_t chunkIndex, std::uint64_t chunkSize,
                                     std::uint64_t fileSize);

struct ContentRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::uint64_t total = 0;
  bool operator==(const ContentRange&) const = default;
};

// "bytes first-last/total", strictly: visible ASCII and tabs only, exactly two words, the unit in
// any case, three decimal numbers that fit in 64 bits (a leading "+" allowed, no "-"). Nothing
// for anything else, an unknown total ("*") included.
std::optional<ContentRange> parse_content_range(std::string_view value);

// How a 2xx answer to a range request is taken.
struct AcceptedAnswer {
  bool wholeFile = false;      // the whole file came for chunk 0 of several
  std::uint64_t expected = 0;  // body bytes that must come
  bool operator==(const AcceptedAnswer&) const = default;
};

// The rules for a 2xx status: 206 with a Content-Range that names exactly this chunk of this
// file; 200 for a file of one chunk, or as the whole file at chunk 0 of several. Other "server
// ignored Range request mid-file", "download response carried an invalid Content-Range" or
// "unexpected download response status {}".
Result<AcceptedAnswer> accept_range_answer(std::uint16_t status,
                                           std::optional<std::string_view> contentRange,
                                           const RangeGeometry& range, std::uint64_t fileSize,
                                           std::uint64_t chunkCount);

// Attempts of one range request in all, the first included.
inline constexpr std::uint32_t kRangeAttempts = 5;

// The result of a successful request.
struct RangeOutcome {
  bool wholeFile = false;
  std::uint32_t crc32 = 0;  // of exactly the bytes the successful attempt wrote
  std::uint64_t length = 0;
  bool operator==(const RangeOutcome&) const = default;
};

// Fetches chunk `chunkIndex` of `file` (its chunkSize, chunkCount and entry's size) from `url`
// into the file's partial, a descriptor open for writing that the caller keeps open until this
// returns; bytes go in with positional writes only. The run gives the service, the stop flag, the
// progress context, the manifest to renew and the waits.
//
// Each attempt first requires the URL to be https, or http to this computer (Other "storage URLs
// require HTTPS outside this computer", not retried). Errors: Cancelled (the flag, before an
// attempt or during any wait); Network (no headers or body data within the idle limits, transport
// failures, "truncated response: got {} of {} bytes"); Api {status, "DOWNLOAD_HTTP_{status}", the
// start of the body with the URL and its signature redacted} for any status outside 200-299,
// redirects included (never followed); Other for the answer rules above and "server sent more
// bytes than expected"; Io when writing fails; or the renewal's error. After 401, 403 or 410 the
// manifest is renewed (not forced) and the URL read again; transient failures are retried after
// the back-off; 5 attempts at most. No error text holds the URL. A failed attempt takes back from
// the context's progress exactly what it credited.
async::Task<Result<RangeOutcome>> download_range(DownloadRun& run, const FileFetch& file,
                                                 std::uint64_t chunkIndex, std::string url);

}  // namespace tovrel::download
