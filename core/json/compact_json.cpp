/*
 * Writes nlohmann::json compactly, with no indentation and non-ASCII kept as UTF-8, either
 * replacing invalid UTF-8 or throwing on it. It turns the library's exception text into a
 * CoreError.
 */
#include "core/json/compact_json.hpp"

#include <nlohmann/json.hpp>

namespace tovrel::json {

std::string to_compact_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<std::string> to_compact_json_checked(const nlohmann::json& value) {
  try {
    // The strict handler throws the type_error that is caught below.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& ex) {
    return fail(untagged_failure(ex.what()));
  }
}

std::expected<std::string, std::string> quote_checked(std::string_view text) {
  try {
    return nlohmann::json(std::string(text))
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& ex) {
    return std::unexpected(std::string(ex.what()));
  }
}

CoreError untagged_failure(std::string library_message) {
  // Drop the library's "[json.exception.type_error.316] " tag.
  if (const auto p = library_message.find("] "); p != std::string::npos) {
    library_message.erase(0, p + 2);
  }
  return CoreError::other(std::move(library_message));
}

}  // namespace tovrel::json
