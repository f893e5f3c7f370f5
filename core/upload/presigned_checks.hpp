#pragma once
// Checks of presigned upload URLs before any byte is sent: that a URL's signature binds the
// CRC-32 of the bytes about to go out (where a URL may lead is core/net/storage_url.hpp). Pure: no
// network, no disk.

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

// The URL's "X-Amz-SignedHeaders" list: split at ";", trimmed, empty pieces dropped, ASCII lower
// case, in order. Nothing when the URL has no such parameter; an empty list is a list.
std::optional<std::vector<std::string>> parse_signed_headers(std::string_view url);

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
