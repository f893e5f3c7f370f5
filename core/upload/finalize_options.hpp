#pragma once
// The sender's options of a push as the finalize request carries them, and the digest that binds
// that request to a saved upload session.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"

namespace tovrel::upload {

// What the user asked for, unvalidated.
struct UploadOptions {
  std::optional<std::string> title;
  std::optional<std::string> message;
  std::optional<std::string> password;
  std::optional<std::string> senderEmail;
  std::vector<std::string> recipientEmails;
  std::optional<std::uint32_t> expiresInHours;
};

// The finalize request body, and its exact compact bytes (what the service receives, and what
// the digest covers).
struct FinalizeOptions {
  nlohmann::json bodyValue = nlohmann::json::object();
  std::string bodyBytes = "{}";
};

// Validates and trims the options: title at most 200 and message at most 5000 UTF-16 code units
// after trimming, a non-empty password 8-128 code units and never trimmed. Keys are present only
// for options that remain. Failures are Other with the first fault in the order title, message,
// password.
Result<FinalizeOptions> build_finalize_options(const UploadOptions& options);

// Absent for none or blank; otherwise the trimmed text if it has at most `max` UTF-16 code units,
// else Other "{name} must be at most {max} characters".
Result<std::optional<std::string>> limit_trimmed_text(const std::optional<std::string>& value,
                                                      std::string_view name, std::size_t max);

// Without the is_trim_whitespace characters at both ends.
std::string_view trim_text(std::string_view text);

// U+0009-U+000D, U+0020, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000 and U+FEFF (not U+0085).
bool is_trim_whitespace(char32_t c);

// SHA-256 over a fixed label, a zero byte, the 16 bytes of the creation request id and the body
// bytes, as 64 lower-case hexadecimal digits. Other "resume state has an invalid creation
// request id" when the id is not a UUID.
Result<std::string> compute_finalize_body_digest(std::string_view body_bytes,
                                                 std::string_view creation_request_id);

}  // namespace tovrel::upload
