#pragma once
// The JSON forms of the stored sign-in files: strict reading and the pretty form written to disk.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/config/stored_signin.hpp"

namespace tovrel::config {

// A whole file's text as a record, or none. Rules: UTF-8; one JSON value with only JSON white
// space around it (no byte-order mark); keys in any order, unknown keys skipped, a repeated key
// rejects the file; null is absent for optional fields; every record may also be an array of its
// values in field order (missing trailing values absent, a StoredStorage needs both).
std::optional<AuthFile> parse_auth_file(std::string_view text);
std::optional<ConfigFile> parse_config_file(std::string_view text);

// Pretty JSON, two-space indent, every key written (absent values as null), refreshToken always
// null. The unexpected value is the serializer's error text.
std::expected<std::string, std::string> serialize_auth_file(std::string_view serverUrl,
                                                            const std::optional<StoredUser>& user);
std::expected<std::string, std::string> serialize_config_file(const ConfigFile& file);

}  // namespace tovrel::config
