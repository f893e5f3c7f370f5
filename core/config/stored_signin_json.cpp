#include "core/config/stored_signin_json.hpp"

#include <array>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "core/base/unicode.hpp"

namespace tovrel::config {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// One JSON value; none on a syntax error, a repeated key in any object, or a byte-order mark
// (which the parser would otherwise skip).
std::optional<json> parse_strict(std::string_view text) {
  if (!is_valid_utf8(text) || text.starts_with("\xEF\xBB\xBF")) {
    return std::nullopt;
  }
  std::vector<std::set<std::string>> open_objects;
  bool repeated_key = false;
  const json::parser_callback_t check_keys = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case json::parse_event_t::key:
        if (!open_objects.back().insert(parsed.get<std::string>()).second) {
          repeated_key = true;
        }
        break;
      case json::parse_event_t::object_end:
        open_objects.pop_back();
        break;
      default:
        break;
    }
    return true;
  };
  try {
    json value = json::parse(text.begin(), text.end(), check_keys, /*allow_exceptions=*/true,
                             /*ignore_comments=*/false);
    if (repeated_key) {
      return std::nullopt;
    }
    return value;
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

// Each decoder takes the value (possibly null) and fills one field; false is a type error.
template <class Record>
struct Field {
  std::string_view key;
  bool required;
  bool (*decode)(const json& value, Record& out);
};

// A record from an object (keys in any order, unknown ones skipped) or from an array of its
// values in field order; min_values is the shortest array accepted.
template <class Record, std::size_t N>
bool decode_record(const json& value, const std::array<Field<Record>, N>& fields,
                   std::size_t min_values, Record& out) {
  if (value.is_object()) {
    std::array<bool, N> seen{};
    for (const auto& [key, member] : value.items()) {
      for (std::size_t i = 0; i < N; ++i) {
        if (fields[i].key == key) {
          if (!fields[i].decode(member, out)) {
            return false;
          }
          seen[i] = true;
          break;
        }
      }
    }
    for (std::size_t i = 0; i < N; ++i) {
      if (fields[i].required && !seen[i]) {
        return false;
      }
    }
    return true;
  }
  if (value.is_array()) {
    if (value.size() > N || value.size() < min_values) {
      return false;
    }
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (!fields[i].decode(value[i], out)) {
        return false;
      }
    }
    return true;
  }
  return false;
}

bool optional_text(const json& value, std::optional<std::string>& out) {
  if (value.is_null()) {
    out.reset();
    return true;
  }
  if (!value.is_string()) {
    return false;
  }
  out = value.get<std::string>();
  return true;
}

const std::array<Field<StoredStorage>, 2> kStorageFields{{
    {"usedBytes", true,
     [](const json& v, StoredStorage& r) {
       if (!v.is_string()) {
         return false;
       }
       r.usedBytes = v.get<std::string>();
       return true;
     }},
    {"capacityBytes", false,
     [](const json& v, StoredStorage& r) { return optional_text(v, r.capacityBytes); }},
}};

const std::array<Field<StoredUser>, 5> kUserFields{{
    {"id", false, [](const json& v, StoredUser& r) { return optional_text(v, r.id); }},
    {"email", false, [](const json& v, StoredUser& r) { return optional_text(v, r.email); }},
    {"plan", false, [](const json& v, StoredUser& r) { return optional_text(v, r.plan); }},
    {"subscriptionPlan", false,
     [](const json& v, StoredUser& r) { return optional_text(v, r.subscriptionPlan); }},
    {"storage", false,
     [](const json& v, StoredUser& r) {
       if (v.is_null()) {
         r.storage.reset();
         return true;
       }
       StoredStorage storage;
       if (!decode_record(v, kStorageFields, 2, storage)) {
         return false;
       }
       r.storage = std::move(storage);
       return true;
     }},
}};

const std::array<Field<AuthFile>, 3> kAuthFields{{
    {"serverUrl", false, [](const json& v, AuthFile& r) { return optional_text(v, r.serverUrl); }},
    {"refreshToken", false,
     [](const json& v, AuthFile& r) { return optional_text(v, r.refreshToken); }},
    {"user", false,
     [](const json& v, AuthFile& r) {
       if (v.is_null()) {
         r.user.reset();
         return true;
       }
       StoredUser user;
       if (!decode_record(v, kUserFields, 0, user)) {
         return false;
       }
       r.user = std::move(user);
       return true;
     }},
}};

const std::array<Field<ConfigFile>, 1> kConfigFields{{
    {"serverUrl", false,
     [](const json& v, ConfigFile& r) { return optional_text(v, r.serverUrl); }},
}};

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

}  // namespace

std::optional<AuthFile> parse_auth_file(std::string_view text) {
  const std::optional<json> value = parse_strict(text);
  AuthFile file;
  if (!value || !decode_record(*value, kAuthFields, 0, file)) {
    return std::nullopt;
  }
  return file;
}

std::optional<ConfigFile> parse_config_file(std::string_view text) {
  const std::optional<json> value = parse_strict(text);
  ConfigFile file;
  if (!value || !decode_record(*value, kConfigFields, 0, file)) {
    return std::nullopt;
  }
  return file;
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
