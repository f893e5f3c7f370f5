#pragma once
// Reading one text member out of a JSON value whose shape the service does not promise.

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

namespace tovrel::json {

// The member `key` of `object` when it is a JSON string; nothing when `object` is not an object,
// has no such member, or holds another type there.
std::optional<std::string> string_member(const nlohmann::json& object, const char* key);

}  // namespace tovrel::json
