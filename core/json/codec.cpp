/*
 * Decodes strings, booleans, bounded unsigned integers and whole JSON trees. Each decoder peeks
 * the next value token from the Reader and fails with the reader's own error text. It advances
 * past the value only on success, so on failure the reader stays on the offending token. The tree
 * decoder walks the tokens with its own stack instead of recursing.
 */
#include "core/json/codec.hpp"

#include <nlohmann/json.hpp>

namespace tovrel::json {

DecodeStatus Codec<std::string>::decode(Reader& r, std::string& out) {
  auto first = r.peek_value();
  if (!first) {
    return std::unexpected(first.error());
  }
  const Token& t = **first;
  if (t.kind() != TokenKind::String) {
    return std::unexpected(r.invalid_type(t, "a string"));
  }
  out.assign(r.string_of(t));
  r.advance();
  return {};
}

DecodeStatus Codec<bool>::decode(Reader& r, bool& out) {
  auto first = r.peek_value();
  if (!first) {
    return std::unexpected(first.error());
  }
  const Token& t = **first;
  if (t.kind() != TokenKind::True && t.kind() != TokenKind::False) {
    return std::unexpected(r.invalid_type(t, "a boolean"));
  }
  out = t.kind() == TokenKind::True;
  r.advance();
  return {};
}

DecodeStatus decode_unsigned(Reader& r, std::uint64_t& out, std::uint64_t max,
                             std::string_view name) {
  auto first = r.peek_value();
  if (!first) {
    return std::unexpected(first.error());
  }
  const Token& t = **first;
  switch (t.kind()) {
    case TokenKind::Unsigned:
      // With max 255 ("u8"), 300 gives invalid_value, -1 arrives as Signed and also gives
      // invalid_value, and a string gives invalid_type.
      if (r.unsigned_of(t) > max) {
        return std::unexpected(r.invalid_value(t, name));
      }
      out = r.unsigned_of(t);
      r.advance();
      return {};
    case TokenKind::Signed:
      return std::unexpected(r.invalid_value(t, name));
    default:
      return std::unexpected(r.invalid_type(t, name));
  }
}

DecodeStatus Codec<nlohmann::json>::decode(Reader& r, nlohmann::json& out) {
  using nlohmann::json;
  // Only checks that a value is there. Its token is read again by the loop below.
  if (auto first = r.peek_value(); !first) {
    return std::unexpected(first.error());
  }
  // Built with an explicit stack of open containers. A pointer into an array stays valid while
  // it is on the stack: only the innermost open container grows.
  json result;
  std::vector<json*> open;
  std::string key;
  // Puts a value at the root, appends it to the open array, or stores it under the last key seen
  // in the open object. The pointer it returns lets a new container be pushed as the innermost
  // open one.
  auto place = [&](json v) -> json* {
    if (open.empty()) {
      result = std::move(v);
      return &result;
    }
    json& top = *open.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    // A repeated key reuses the same slot, so the later value overwrites the earlier one.
    json& slot = top[key];
    slot = std::move(v);
    return &slot;
  };
  do {
    const Token& t = r.peek();
    switch (t.kind()) {
      case TokenKind::Error:
        return std::unexpected(r.syntax_error(t));
      case TokenKind::End:
        return std::unexpected(r.custom_here("expected a value"));
      case TokenKind::Key:
        key.assign(r.string_of(t));
        break;
      case TokenKind::BeginObject:
        open.push_back(place(json::object()));
        break;
      case TokenKind::BeginArray:
        open.push_back(place(json::array()));
        break;
      case TokenKind::EndObject:
      case TokenKind::EndArray:
        // When the last open container closes, the loop stops after advancing past its bracket. A
        // scalar at the root never opens anything, so the loop runs only once.
        open.pop_back();
        break;
      case TokenKind::Null:
        place(nullptr);
        break;
      case TokenKind::True:
        place(true);
        break;
      case TokenKind::False:
        place(false);
        break;
      case TokenKind::Unsigned:
        place(r.unsigned_of(t));
        break;
      case TokenKind::Signed:
        place(r.signed_of(t));
        break;
      case TokenKind::Float:
        place(r.float_of(t));
        break;
      case TokenKind::String:
        place(std::string(r.string_of(t)));
        break;
    }
    // For example, tracing [1,[2]]: the stack goes to 1, then 2, then 1, then 0, and the loop ends
    // with result [1,[2]].
    r.advance();
  } while (!open.empty());
  out = std::move(result);
  return {};
}

}  // namespace tovrel::json
