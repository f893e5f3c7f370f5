/*
 * Pretty-prints a JSON value with a two-space indent and a line feed; a writer exception, such as
 * one for invalid UTF-8 in a string, becomes the CommandError.
 */
#include "cli/pretty_json.hpp"

#include <nlohmann/json.hpp>

namespace tovrel::cli {

std::expected<std::string, CommandError> pretty_json_line(const nlohmann::json& value) {
  try {
    std::string text = value.dump(2);
    text += '\n';
    return text;
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(CommandError(e.what()));
  }
}

}  // namespace tovrel::cli
