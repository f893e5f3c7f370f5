/*
 * Looks up one key and copies its text out only when both the container and the member have the
 * expected JSON types.
 */
#include "core/json/string_member.hpp"

#include <nlohmann/json.hpp>

namespace tovrel::json {

std::optional<std::string> string_member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) {
    return std::nullopt;
  }
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) {
    return std::nullopt;
  }
  return it->get<std::string>();
}

}  // namespace tovrel::json
