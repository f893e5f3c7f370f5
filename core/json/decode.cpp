/*
 * Finds the first key that is repeated within one object, which decode_file needs for its
 * unique-key rule, and parses any text into an nlohmann::json tree through the generic decoder.
 */
#include "core/json/decode.hpp"

#include <nlohmann/json.hpp>
#include <set>
#include <vector>

namespace tovrel::json {

namespace detail {

std::optional<DecodeError> first_repeated_key(const TokenStream& tokens) {
  const Reader r(tokens);
  // One set of keys per open object, innermost last. Arrays push nothing, so a key is compared
  // only with its siblings: {"a":{"a":1}} repeats nothing.
  std::vector<std::set<std::string_view>> open_objects;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const Token& t = tokens.at(i);
    switch (t.kind()) {
      case TokenKind::BeginObject:
        open_objects.emplace_back();
        break;
      case TokenKind::EndObject:
        open_objects.pop_back();
        break;
      case TokenKind::Key:
        if (!open_objects.back().insert(tokens.string_of(t)).second) {
          return r.duplicate_field(tokens.string_of(t), t);
        }
        break;
      // A syntax error ends the scan with no finding, and the decoding pass reports the error
      // instead.
      case TokenKind::End:
      case TokenKind::Error:
        return std::nullopt;
      default:
        break;
    }
  }
  return std::nullopt;
}

}  // namespace detail

Result<nlohmann::json> parse_value(std::string_view text) {
  return decode<nlohmann::json>(text);
}

}  // namespace tovrel::json
