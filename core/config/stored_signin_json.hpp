#pragma once
// The JSON forms of the stored sign-in: the record tables of "auth.json", "config.json" and the
// stored user (which the service's sign-in reply carries too), strict reading of the files, and
// the pretty form written to disk.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/config/stored_signin.hpp"
#include "core/json/record.hpp"

namespace tovrel::config {

// Both values stay text; the array form must hold both.
constexpr auto json_record(std::type_identity<StoredStorage>) {
  return json::record<StoredStorage>("StoredStorage")
      .field("usedBytes", &StoredStorage::usedBytes)
      .field("capacityBytes", &StoredStorage::capacityBytes, {.array_required = true});
}

constexpr auto json_record(std::type_identity<StoredUser>) {
  using R = StoredUser;
  return json::record<R>("StoredUser")
      .field("id", &R::id)
      .field("email", &R::email)
      .field("plan", &R::plan)
      .field("subscriptionPlan", &R::subscriptionPlan)
      .field("storage", &R::storage);
}

constexpr auto json_record(std::type_identity<AuthFile>) {
  using R = AuthFile;
  return json::record<R>("AuthFile")
      .field("serverUrl", &R::serverUrl)
      .field("refreshToken", &R::refreshToken)
      .field("user", &R::user);
}

constexpr auto json_record(std::type_identity<ConfigFile>) {
  return json::record<ConfigFile>("ConfigFile").field("serverUrl", &ConfigFile::serverUrl);
}

// A whole file's text as a record, or none. Beyond the record rules: one JSON value with only
// JSON white space around it (no byte-order mark), and a key repeated in any object, known or
// not, rejects the file.
std::optional<AuthFile> parse_auth_file(std::string_view text);
std::optional<ConfigFile> parse_config_file(std::string_view text);

// Pretty JSON, two-space indent, every key written (absent values as null), refreshToken always
// null. The unexpected value is the serializer's error text.
std::expected<std::string, std::string> serialize_auth_file(std::string_view serverUrl,
                                                            const std::optional<StoredUser>& user);
std::expected<std::string, std::string> serialize_config_file(const ConfigFile& file);

}  // namespace tovrel::config
