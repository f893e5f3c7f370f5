#pragma once
// Request bodies and state files as compact JSON: no white space, object keys in ascending byte
// order at every level (nlohmann::json keeps its objects in a std::map<std::string>, whose
// comparison is by unsigned byte), only '"', '\\' and control characters escaped, everything
// else written as UTF-8.

#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace tovrel::json {

// Never fails: a string that is not valid UTF-8 is written with U+FFFD in place of each bad
// sequence.
std::string to_compact_json(const nlohmann::json& value);

// Refuses a string that is not valid UTF-8: Other with the writer's text, e.g.
// "invalid UTF-8 byte at index 0: 0xFF".
Result<std::string> to_compact_json_checked(const nlohmann::json& value);

// One string as to_compact_json_checked writes it, quotes included; a string that is not valid
// UTF-8 gives the library's own message, tag and all: "[json.exception.type_error.316] ...".
std::expected<std::string, std::string> quote_checked(std::string_view text);

// A library message without its "[json.exception....] " tag, as Other: the failure that
// to_compact_json_checked gives.
CoreError untagged_failure(std::string library_message);

}  // namespace tovrel::json
