#include "core/json/compact_json.hpp"

#include <nlohmann/json.hpp>

namespace tovrel::json {

std::string to_compact_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<std::string> to_compact_json_checked(const nlohmann::json& value) {
  try {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& ex) {
    std::string text = ex.what();
    // Drop the library's "[json.exception.type_error.316] " tag.
    if (const auto p = text.find("] "); p != std::string::npos) {
      text.erase(0, p + 2);
    }
    return fail(CoreError::other(std::move(text)));
  }
}

}  // namespace tovrel::json
