#include "core/json/decode.hpp"

#include <nlohmann/json.hpp>

namespace tovrel::json {

Result<nlohmann::json> parse_value(std::string_view text) {
  return decode<nlohmann::json>(text);
}

}  // namespace tovrel::json
