#include "core/config/stored_signin_json.hpp"

#include <utility>

#include "core/json/decode.hpp"
#include "core/json/compact_writer.hpp"

namespace tovrel::config {

namespace {

// Pretty, as a person may open these files; a failure is the library's whole message.
template <class T>
std::expected<std::string, std::string> pretty(const T& file) {
  json::PrettyWriter w;
  json::encode(w, file);
  return std::move(w).finish_with_library_message();
}

template <class T>
std::optional<T> parse_file(std::string_view text) {
  // What was wrong does not matter: an unusable file counts as none.
  auto parsed = json::decode_file<T>(text, {.unique_keys = true});
  return parsed ? std::optional<T>(std::move(*parsed)) : std::nullopt;
}

}  // namespace

std::optional<AuthFile> parse_auth_file(std::string_view text) {
  return parse_file<AuthFile>(text);
}

std::optional<ConfigFile> parse_config_file(std::string_view text) {
  return parse_file<ConfigFile>(text);
}

std::expected<std::string, std::string> serialize_auth_file(std::string_view serverUrl,
                                                            const std::optional<StoredUser>& user) {
  // The token lives in the credential store only.
  return pretty(AuthFile{std::string(serverUrl), std::nullopt, user});
}

std::expected<std::string, std::string> serialize_config_file(const ConfigFile& file) {
  return pretty(file);
}

}  // namespace tovrel::config
