#pragma once
// A service reply printed as it came: pretty JSON with a two-space indent.

#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "cli/cli_error.hpp"

namespace tovrel::cli {

// The value in the JSON writer's pretty form followed by "\n", or the writer's error text.
std::expected<std::string, CommandError> pretty_json_line(const nlohmann::json& value);

}  // namespace tovrel::cli
