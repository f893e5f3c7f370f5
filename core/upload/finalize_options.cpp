/*
 * Turns the sender's push options into the finalize request body and its exact compact bytes, then
 * hashes those bytes with a session's creation request id into the digest kept with a saved upload
 * state. Lengths are counted in UTF-16 code units by stepping through UTF-8 sequences. Trimming
 * decodes whole sequences inward from each end and stops at the first character that is not
 * whitespace or not valid UTF-8. build_finalize_options reports only the first failing option and
 * serializes once, so the bytes sent and the bytes digested are the same.
 */
#include "core/upload/finalize_options.hpp"

#include <utility>

#include "core/base/sha256.hpp"
#include "core/base/unicode.hpp"
#include "core/json/compact_json.hpp"
#include "core/upload/uuid_text.hpp"

namespace tovrel::upload {

namespace {

// Limits in UTF-16 code units, as utf16_length counts them.
constexpr std::size_t kMaxTitle = 200;
constexpr std::size_t kMaxMessage = 5000;
constexpr std::size_t kMinPassword = 8;
constexpr std::size_t kMaxPassword = 128;

// Names this digest and its version; saved upload states depend on it, so it never changes.
constexpr std::string_view kDigestLabel = "tovrel finalize body digest v2";

// The code point of a well-formed sequence of `len` bytes at the start of s.
char32_t decode_sequence(std::string_view s, std::size_t len) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (len == 1) {
    return b0;
  }
  // The lead byte keeps 7 minus len bits, then each continuation byte adds its low six: C3 A9
  // gives (0xC3 & 0x1f) = 3, then (3 << 6) | 0x29 = U+00E9.
  char32_t cp = b0 & (0x7f >> len);
  for (std::size_t i = 1; i < len; ++i) {
    cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3f);
  }
  return cp;
}

std::size_t utf16_length(std::string_view text) {
  std::size_t units = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    // A byte that starts no valid sequence counts as one unit and the walk moves one byte on; "a"
    // followed by a 4-byte emoji counts 1 + 2 = 3.
    const std::size_t len = utf8_sequence_length(text.substr(i));
    units += len == 4 ? 2 : 1;  // outside the Basic Multilingual Plane: a surrogate pair
    i += len == 0 ? 1 : len;
  }
  return units;
}

}  // namespace

bool is_trim_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000 || c == 0xfeff;
}

std::string_view trim_text(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t len = utf8_sequence_length(text.substr(start));
    if (len == 0 || !is_trim_whitespace(decode_sequence(text.substr(start), len))) {
      break;
    }
    start += len;
  }
  std::size_t end = text.size();
  while (end > start) {
    // The last character starts at most 4 bytes back; a byte that is not valid UTF-8 stops.
    std::size_t len = 1;
    // len grows until the bytes from end - len form exactly one whole sequence; for a trailing
    // U+3000 (E3 80 80) that is len 3.
    while (len <= 4 && len <= end - start &&
           utf8_sequence_length(text.substr(end - len, len)) != len) {
      ++len;
    }
    if (len > 4 || len > end - start ||
        !is_trim_whitespace(decode_sequence(text.substr(end - len, len), len))) {
      break;
    }
    end -= len;
  }
  return text.substr(start, end - start);
}

Result<std::optional<std::string>> limit_trimmed_text(const std::optional<std::string>& value,
                                                      std::string_view name, std::size_t max) {
  if (!value) {
    return std::optional<std::string>{};
  }
  const std::string_view trimmed = trim_text(*value);
  // Whitespace-only text becomes absent, not an error, so its key is left out of the body.
  if (trimmed.empty()) {
    return std::optional<std::string>{};
  }
  if (utf16_length(trimmed) > max) {
    return fail(CoreError::other(std::string(name) + " must be at most " + std::to_string(max) +
                                 " characters"));
  }
  return std::optional<std::string>(trimmed);
}

Result<FinalizeOptions> build_finalize_options(const UploadOptions& options) {
  auto title = limit_trimmed_text(options.title, "title", kMaxTitle);
  if (!title) {
    return fail(std::move(title.error()));
  }
  auto message = limit_trimmed_text(options.message, "message", kMaxMessage);
  if (!message) {
    return fail(std::move(message.error()));
  }
  std::optional<std::string> password;
  // An empty password counts as none; a set one is measured and kept untrimmed, so surrounding
  // spaces count toward the 8-128 units.
  if (options.password && !options.password->empty()) {
    const std::size_t length = utf16_length(*options.password);
    if (length < kMinPassword || length > kMaxPassword) {
      return fail(CoreError::other("password must be " + std::to_string(kMinPassword) + "-" +
                                   std::to_string(kMaxPassword) + " characters"));
    }
    password = options.password;
  }
  // Sender and recipients are only trimmed: blanks drop out, and nothing checks their length or
  // form.
  std::optional<std::string> sender;
  if (options.senderEmail) {
    if (const std::string_view s = trim_text(*options.senderEmail); !s.empty()) {
      sender = std::string(s);
    }
  }
  nlohmann::json recipients = nlohmann::json::array();
  for (const std::string& r : options.recipientEmails) {
    if (const std::string_view s = trim_text(r); !s.empty()) {
      recipients.push_back(std::string(s));
    }
  }

  FinalizeOptions out;
  if (*title) out.bodyValue["title"] = **title;
  if (*message) out.bodyValue["message"] = **message;
  if (password) out.bodyValue["password"] = *password;
  if (sender) out.bodyValue["senderEmail"] = *sender;
  if (!recipients.empty()) out.bodyValue["recipientEmails"] = std::move(recipients);
  // expiresInHours is copied as given, zero included.
  if (options.expiresInHours) out.bodyValue["expiresInHours"] = *options.expiresInHours;

  // These bytes are both what is sent and what compute_finalize_body_digest covers, so both must
  // come from this single serialization.
  auto bytes = json::to_compact_json_checked(out.bodyValue);
  if (!bytes) {
    return fail(CoreError::other("serialize finalize request: " + bytes.error().text));
  }
  out.bodyBytes = std::move(*bytes);
  return out;
}

Result<std::string> compute_finalize_body_digest(std::string_view body_bytes,
                                                 std::string_view creation_request_id) {
  const auto uuid = parse_uuid(creation_request_id);
  if (!uuid) {
    return fail(CoreError::other("resume state has an invalid creation request id"));
  }
  // The fields go in a fixed order: the label, one zero byte, the id's raw bytes as parse_uuid
  // returns them, then the body. Any change gives every saved state a digest that no longer
  // matches.
  const char zero = 0;
  Sha256 hash;
  hash.update(kDigestLabel).update(&zero, 1).update(uuid->data(), uuid->size()).update(body_bytes);
  auto hex = std::move(hash).hex_digest();
  if (!hex) {
    std::string text = "compute finalize body digest: ";
    text += hex.error().text;
    return fail(CoreError::other(std::move(text)));
  }
  return hex;
}

}  // namespace tovrel::upload
