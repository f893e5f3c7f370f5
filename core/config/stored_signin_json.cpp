#include "core/config/stored_signin_json.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "core/json/decode.hpp"

namespace tovrel::config {

namespace {

using nlohmann::ordered_json;

ordered_json text_or_null(const std::optional<std::string>& text) {
  return text ? ordered_json(*text) : ordered_json(nullptr);
}

ordered_json storage_json(const StoredStorage& storage) {
  ordered_json out = ordered_json::object();
  out["usedBytes"] = storage.usedBytes;
  out["capacityBytes"] = text_or_null(storage.capacityBytes);
  return out;
}

ordered_json user_json(const StoredUser& user) {
  ordered_json out = ordered_json::object();
  out["id"] = text_or_null(user.id);
  out["email"] = text_or_null(user.email);
  out["plan"] = text_or_null(user.plan);
  out["subscriptionPlan"] = text_or_null(user.subscriptionPlan);
  out["storage"] = user.storage ? storage_json(*user.storage) : ordered_json(nullptr);
  return out;
}

std::expected<std::string, std::string> pretty(const ordered_json& value) {
  try {
    return value.dump(2, ' ', false, ordered_json::error_handler_t::strict);
  } catch (const ordered_json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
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
  ordered_json out = ordered_json::object();
  out["serverUrl"] = std::string(serverUrl);
  out["refreshToken"] = nullptr;
  out["user"] = user ? user_json(*user) : ordered_json(nullptr);
  return pretty(out);
}

std::expected<std::string, std::string> serialize_config_file(const ConfigFile& file) {
  ordered_json out = ordered_json::object();
  out["serverUrl"] = text_or_null(file.serverUrl);
  return pretty(out);
}

}  // namespace tovrel::config
