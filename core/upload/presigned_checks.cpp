/*
 * Validates what the upload service sends before any upload begins: CRC-32 texts, presigned URLs
 * and lists of completed parts. decode_crc32_text uses a strict base64 decoder that rejects any
 * text with more than one spelling, and every decoding error goes through invalid_checksum.
 * check_presigned_crc32 parses the URL once and applies the storage rule. It then collects the
 * checksum from the answer's field, its required headers and the URL query, and requires each to
 * equal the expected text and the URL to bind it. check_signed_part_url and
 * validate_completed_parts add part-number and length rules for multipart uploads on top of these
 * checks.
 */
#include "core/upload/presigned_checks.hpp"

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "core/base/crc32.hpp"
#include "core/base/unicode.hpp"
#include "core/net/http_headers.hpp"
#include "core/net/storage_url.hpp"

namespace tovrel::upload {

namespace {

// The standard base64 alphabet's value of c, or -1.
int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') {
    return c - 'A';
  }
  if (c >= 'a' && c <= 'z') {
    return c - 'a' + 26;
  }
  if (c >= '0' && c <= '9') {
    return c - '0' + 52;
  }
  if (c == '+') {
    return 62;
  }
  if (c == '/') {
    return 63;
  }
  return -1;
}

// A byte of the service's text as a message shows it: visible characters quoted, others in hex.
std::string describe_symbol(unsigned char c) {
  std::string out;
  // Printable ASCII from 0x20 through 0x7e is shown quoted, and any other byte, such as a newline,
  // becomes "byte 0x0a", so control bytes never reach a message raw.
  if (c >= 0x20 && c < 0x7f) {
    out += '\'';
    out += static_cast<char>(c);
    out += '\'';
    return out;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += "byte 0x";
  out += kHex[c >> 4];
  out += kHex[c & 0x0f];
  return out;
}

CoreError invalid_checksum(std::string_view fault) {
  std::string text = "invalid CRC32 checksum from server: ";
  text += fault;
  return CoreError::other(std::move(text));
}

// Appends the described symbol and its offset to what, giving for example "invalid symbol '*' at
// offset 3".
std::string with_offset(std::string what, unsigned char c, std::size_t offset) {
  what += describe_symbol(c);
  what += " at offset ";
  what += std::to_string(offset);
  return what;
}

// Strict base64: canonical padding, no symbol outside the alphabet, zero leftover bits.
Result<std::vector<unsigned char>> decode_base64_strict(std::string_view s) {
  // Counts the trailing '=' characters, and every character before them must be a real alphabet
  // symbol, so an '=' in the middle fails as padding.
  std::size_t pad = 0;
  while (pad < s.size() && s[s.size() - 1 - pad] == '=') {
    ++pad;
  }
  const std::size_t data_len = s.size() - pad;
  for (std::size_t i = 0; i < data_len; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '=') {
      return fail(invalid_checksum("invalid padding"));
    }
    if (base64_value(c) < 0) {
      return fail(invalid_checksum(with_offset("invalid symbol ", c, i)));
    }
  }
  // Length and pad count are checked only after the symbols, so a bad symbol is reported ahead of
  // a bad length.
  if (s.size() % 4 != 0) {
    std::string fault = "invalid length ";
    fault += std::to_string(s.size());
    return fail(invalid_checksum(fault));
  }
  // A length divisible by four can still end in three or more '=', which this rejects.
  if (pad > 2) {
    return fail(invalid_checksum("invalid padding"));
  }
  std::vector<unsigned char> out;
  out.reserve(data_len / 4 * 3 + 2);
  std::uint32_t bits = 0;
  int nbits = 0;
  // Each symbol adds six bits, and a byte is emitted whenever eight are held, with the emitted
  // bits masked off so that fewer than eight remain. For "AAAAAA==" the six symbols give 36 bits,
  // which make four bytes with four bits left over.
  for (std::size_t i = 0; i < data_len; ++i) {
    bits = (bits << 6) | static_cast<std::uint32_t>(base64_value(static_cast<unsigned char>(s[i])));
    nbits += 6;
    if (nbits >= 8) {
      nbits -= 8;
      out.push_back(static_cast<unsigned char>(bits >> nbits));
      bits &= (1u << nbits) - 1;
    }
  }
  // The bits of the last symbol that no byte took must be zero, or two texts would read as one.
  if (bits != 0) {
    // bits can be nonzero only after at least one symbol, so data_len - 1 does not wrap.
    const std::size_t last = data_len - 1;
    return fail(invalid_checksum(
        with_offset("invalid last symbol ", static_cast<unsigned char>(s[last]), last)));
  }
  return out;
}

// parse_signed_headers on the parameter's value.
std::vector<std::string> split_signed_headers(std::string_view value) {
  std::vector<std::string> out;
  std::string_view rest = value;
  for (;;) {
    // Each piece runs to the next ';', or to the end when none is left, so "host;
    // ;X-Amz-Checksum-Crc32" gives host and x-amz-checksum-crc32 once trimmed, lower-cased and
    // stripped of empties.
    const std::size_t semi = rest.find(';');
    const std::string_view piece = trim_white_space(rest.substr(0, semi));
    if (!piece.empty()) {
      out.push_back(ascii_lower(piece));
    }
    if (semi == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(semi + 1);
  }
  return out;
}

// Returns the value of the first required header, in the map's key order, whose name
// header_name_equals matches with kChecksumHeader.
std::optional<std::string> header_value(const std::map<std::string, std::string>& headers) {
  for (const auto& [name, value] : headers) {
    if (net::header_name_equals(name, kChecksumHeader)) {
      return value;
    }
  }
  return std::nullopt;
}

CoreError with_label(std::string text, std::string_view label) {
  text += label;
  return CoreError::other(std::move(text));
}

}  // namespace

std::string encode_crc32_base64(std::uint32_t crc) {
  return crc32_base64(crc);
}

Result<std::uint32_t> decode_crc32_text(std::string_view text) {
  // White space around the text is trimmed, but any inside it fails as an invalid symbol.
  auto bytes = decode_base64_strict(trim_white_space(text));
  if (!bytes) {
    return fail(std::move(bytes.error()));
  }
  if (bytes->size() != 4) {
    return fail(invalid_checksum("expected four bytes"));
  }
  const auto& b = *bytes;
  // The four bytes are read big-endian, so bytes 01 02 03 04 give 0x01020304.
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
         std::uint32_t{b[3]};
}

std::optional<std::vector<std::string>> parse_signed_headers(std::string_view url) {
  const auto value = net::find_query_param(url, "X-Amz-SignedHeaders");
  if (!value) {
    return std::nullopt;
  }
  return split_signed_headers(*value);
}

VoidResult check_presigned_crc32(std::string_view url,
                                 const std::optional<std::string>& checksum_field,
                                 const std::map<std::string, std::string>& required_headers,
                                 std::string_view expected, std::string_view label) {
  // Parsed once for the storage rule and both query parameters.
  const std::shared_ptr<const net::ParsedUrl> held = net::parse_storage_url(url);
  const net::ParsedUrl& parsed = *held;
  // The storage rule runs before any checksum check, so a URL it refuses fails with its own error
  // whatever the checksums say.
  if (auto ok = net::check_storage_rule(parsed); !ok) {
    return ok;
  }
  const auto header = header_value(required_headers);
  // A checksum in the query counts as bound below with no signed-header check.
  const auto query = net::query_param(parsed->query, kChecksumHeader);
  std::optional<std::vector<std::string>> signed_headers;
  if (auto listed = net::query_param(parsed->query, "X-Amz-SignedHeaders")) {
    signed_headers = split_signed_headers(*listed);
  }

  // Without a signed-header list every required header is part of the signature.
  bool bound_by_header = header.has_value();
  // With a signed-header list, the header binds only when the list names kChecksumHeader. The list
  // is already lower-cased, so plain equality suffices.
  if (bound_by_header && signed_headers) {
    bound_by_header = false;
    for (const auto& h : *signed_headers) {
      if (h == kChecksumHeader) {
        bound_by_header = true;
      }
    }
  }

  // Each present checksum (answer field, required header, query) must decode as a CRC-32 text and
  // equal expected, and absent ones are skipped. A candidate's decoding error is reported before
  // its mismatch.
  const std::array<const std::optional<std::string>*, 3> candidates = {&checksum_field, &header,
                                                                       &query};
  for (const auto* candidate : candidates) {
    if (!candidate->has_value()) {
      continue;
    }
    if (auto decoded = decode_crc32_text(**candidate); !decoded) {
      return fail(std::move(decoded.error()));
    }
    // Byte for byte and untrimmed: storage compares the header text exactly.
    if (**candidate != expected) {
      return fail(with_label("signed CRC32 mismatch for ", label));
    }
  }
  // The field is required even when the header or query already carries the same text.
  if (!checksum_field) {
    return fail(with_label("server omitted the CRC32 field for ", label));
  }
  // A checksum header left out of X-Amz-SignedHeaders does not bind, so a header-only checksum
  // outside that list fails here.
  if (!bound_by_header && !query) {
    return fail(with_label("presigned URL does not cryptographically bind CRC32 for ", label));
  }
  return {};
}

VoidResult check_signed_part_url(std::uint64_t file_size, std::uint64_t part_size,
                                 std::uint32_t part_count, const api::SignedPartUrl& part,
                                 std::string_view expected) {
  const std::string number = std::to_string(part.partNumber);
  // Part numbers are 1-based, and 0 or anything above part_count is refused.
  if (part.partNumber == 0 || part.partNumber > part_count) {
    std::string text = "server signed invalid part ";
    text += number;
    text += " (expected 1-";
    text += std::to_string(part_count);
    text += ')';
    return fail(CoreError::other(std::move(text)));
  }
  // Every part but the last has part_size bytes, and the last takes the rest. For file_size 10,
  // part_size 4 and part_count 3, parts 1 and 2 expect 4 and part 3 expects 10 - 4 * 2 = 2.
  const std::uint64_t expected_length =
      part.partNumber == part_count ? file_size - part_size * (part_count - 1) : part_size;
  // A part that states no length skips this check.
  if (part.contentLength && *part.contentLength != expected_length) {
    std::string text = "signed URL length mismatch for part ";
    text += number;
    text += ": expected ";
    text += std::to_string(expected_length);
    text += ", got ";
    text += std::to_string(*part.contentLength);
    return fail(CoreError::other(std::move(text)));
  }
  std::string label = "part ";
  label += number;
  return check_presigned_crc32(part.url, part.checksumCrc32, part.requiredHeaders, expected, label);
}

Result<CompletedPartTable> validate_completed_parts(const std::vector<api::PartEtag>& parts,
                                                    std::uint32_t part_count) {
  CompletedPartTable table;
  for (const auto& part : parts) {
    const std::string number = std::to_string(part.partNumber);
    // Number and ETag are checked for every listed part, including those without a checksum.
    if (part.partNumber == 0 || part.partNumber > part_count ||
        trim_white_space(part.etag).empty()) {
      std::string text = "server returned invalid completed part ";
      text += number;
      return fail(CoreError::other(std::move(text)));
    }
    // A part without a checksum stays out of the table, so it is sent again, and it never counts
    // as a duplicate.
    if (!part.checksumCrc32) {
      continue;
    }
    if (auto decoded = decode_crc32_text(*part.checksumCrc32); !decoded) {
      return fail(std::move(decoded.error()));
    }
    // try_emplace keeps the first entry for a number, and a second checksummed entry with that
    // number fails whatever its ETag.
    if (!table.try_emplace(part.partNumber, CompletedPart{part.etag, *part.checksumCrc32}).second) {
      std::string text = "server returned duplicate completed part ";
      text += number;
      return fail(CoreError::other(std::move(text)));
    }
  }
  return table;
}

}  // namespace tovrel::upload
