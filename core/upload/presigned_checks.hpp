#pragma once
// Checks of presigned storage URLs before any byte is sent: where a URL may lead, and that its
// signature binds the CRC-32 of the bytes about to go out. Pure: no network, no disk.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/api/upload_calls.hpp"
#include "core/api/upload_plan_records.hpp"
#include "core/base/error.hpp"

namespace tovrel::upload {

// The header and query name that carries a CRC-32 text.
inline constexpr std::string_view kChecksumHeader = "x-amz-checksum-crc32";

// The CRC-32 text: base64 of its four big-endian bytes, always 8 characters ("AAAAAA==").
std::string encode_crc32_base64(std::uint32_t crc);

// Reads a CRC-32 text from the service, trimmed of white space. Base64 with canonical "="
// padding, zero leftover bits and exactly four bytes; anything else is Other
// "invalid CRC32 checksum from server: {}" saying what is wrong.
Result<std::uint32_t> decode_crc32_text(std::string_view text);

// The value of the first query pair whose name equals `name` ignoring ASCII case, the query read
// as a form ("+" is a space, percent escapes decoded). Nothing when absent or when the URL does
// not parse.
std::optional<std::string> find_query_param(std::string_view url, std::string_view name);

// The URL's "X-Amz-SignedHeaders" list: split at ";", trimmed, empty pieces dropped, ASCII lower
// case, in order. Nothing when the URL has no such parameter; an empty list is a list.
std::optional<std::vector<std::string>> parse_signed_headers(std::string_view url);

// Storage is reached by https, or by http only on this computer: a signed URL sent in the clear
// over a network would hand out its signature. Other "storage URLs require HTTPS outside this
// computer" for anything else, unparsable URLs included; the text never holds the URL.
VoidResult check_storage_url(std::string_view url);
// The texts that would give a presigned URL away, for redact_secrets: the URL, its query and its
// signature.
std::vector<std::string> storage_url_secrets(const std::string& url);

// Checks one presigned URL (the storage rule first) against the expected CRC-32 text: every
// checksum the answer carries must be that text byte for byte, the answer must carry its checksum
// field, and the signature must bind the checksum through a signed header or the query. The
// label names the upload in messages ("single PUT", "part 3").
VoidResult check_presigned_crc32(std::string_view url,
                                 const std::optional<std::string>& checksum_field,
                                 const std::map<std::string, std::string>& required_headers,
                                 std::string_view expected, std::string_view label);

// Checks one signed part of a multipart upload of file_size bytes in part_count parts of
// part_size (the last one shorter): its number, its stated length when it states one, then its
// URL as check_presigned_crc32 does.
VoidResult check_signed_part_url(std::uint64_t file_size, std::uint64_t part_size,
                                 std::uint32_t part_count, const api::SignedPartUrl& part,
                                 std::string_view expected);

// One part that storage already holds with a checksum.
struct CompletedPart {
  std::string etag;           // as received
  std::string checksumCrc32;  // as received

  bool operator==(const CompletedPart&) const = default;
};
using CompletedPartTable = std::map<std::uint32_t, CompletedPart>;

// The parts a resumed upload need not send again: those the service reports with a checksum.
// Other "server returned invalid completed part {}" for a number outside 1-part_count or a blank
// ETag, "server returned duplicate completed part {}" for a number listed twice with checksums,
// or the checksum's decoding error.
Result<CompletedPartTable> validate_completed_parts(const std::vector<api::PartEtag>& parts,
                                                    std::uint32_t part_count);

}  // namespace tovrel::upload
