/*
 * Reader walks a TokenStream by index and keeps last_end_, the offset just past the last token it
 * moved over. Decoders peek, check the kind, and advance. Every failure is built here as a
 * DecodeError, which holds a message and the offset it is reported at, and TokenStream::describe
 * later turns that offset into a line and column. Tokens from a parsed tree carry kNoOffset, and
 * failures placed by them keep it.
 */
#include "core/json/reader.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <string>
#include <utility>

#include "core/base/quoted.hpp"

namespace tovrel::json {

namespace {

bool is_json_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::string format_float(double d) {
  std::array<char, 64> buf{};
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), d);
  std::string s(buf.data(), res.ptr);
  // to_chars writes the shortest text that reads back, so 2.0 comes out as "2" and 1e300 as
  // "1e+300". Only a text of digits and minus gets ".0", which turns "2" into "2.0".
  if (s.find_first_not_of("-0123456789") == std::string::npos) {
    s += ".0";  // a float is never shown as if it were an integer
  }
  return s;
}

}  // namespace

void Reader::advance() {
  const Token& t = peek();
  // Staying on End or Error keeps the index in range, so every later peek sees the same end or
  // error.
  if (t.kind() == TokenKind::End || t.kind() == TokenKind::Error) {
    return;
  }
  last_end_ = t.end();
  ++index_;
}

std::expected<const Token*, DecodeError> Reader::peek_value() const {
  const Token& t = peek();
  switch (t.kind()) {
    case TokenKind::Error:
      return std::unexpected(syntax_error(t));
    case TokenKind::End:
    case TokenKind::Key:
    case TokenKind::EndObject:
    case TokenKind::EndArray:
      // A well-formed stream never puts these where a value starts.
      return std::unexpected(custom_here("expected a value"));
    default:
      return &t;
  }
}

DecodeStatus Reader::skip_value() {
  if (auto first = peek_value(); !first) {
    return std::unexpected(first.error());
  }
  // depth counts open containers. A scalar leaves it at 0, so the loop ends after one advance. For
  // [1,[2]] it goes 1,1,2,2,1,0 and stops after the last "]".
  std::size_t depth = 0;
  do {
    const Token& t = peek();
    switch (t.kind()) {
      case TokenKind::Error:
        return std::unexpected(syntax_error(t));
      // An End with a container still open means the text stopped early.
      case TokenKind::End:
        return std::unexpected(custom_here("expected a value"));
      case TokenKind::BeginObject:
      case TokenKind::BeginArray:
        ++depth;
        break;
      case TokenKind::EndObject:
      case TokenKind::EndArray:
        --depth;
        break;
      default:
        break;
    }
    advance();
  } while (depth > 0);
  return {};
}

DecodeStatus Reader::expect_end() const {
  const Token& t = peek();
  if (t.kind() == TokenKind::End) {
    return {};
  }
  if (t.kind() == TokenKind::Error) {
    return std::unexpected(syntax_error(t));
  }
  // Placed just after the value read, before any white space that follows it.
  return std::unexpected(custom_here("trailing characters"));
}

std::string Reader::describe(const Token& t) const {
  switch (t.kind()) {
    case TokenKind::Null:
      return "null";
    case TokenKind::True:
      return "boolean `true`";
    case TokenKind::False:
      return "boolean `false`";
    case TokenKind::Unsigned:
      return "integer `" + std::to_string(unsigned_of(t)) + "`";
    case TokenKind::Signed:
      return "integer `" + std::to_string(signed_of(t)) + "`";
    case TokenKind::Float:
      return "floating point `" + format_float(float_of(t)) + "`";
    case TokenKind::String:
      // Inside a redacting record the string's content is left out of the message.
      return redacting() ? std::string("a string") : "string " + quote_literal(string_of(t));
    case TokenKind::BeginArray:
      return "sequence";
    case TokenKind::BeginObject:
      return "map";
    // End, keys and closing brackets.
    default:
      return "end of data";
  }
}

std::size_t Reader::offset_of_found(const Token& t) const {
  // A reader that finds a container where it wanted something else stops before it.
  if ((t.kind() == TokenKind::BeginArray || t.kind() == TokenKind::BeginObject) &&
      t.end() != kNoOffset) {
    return t.end() - 1;
  }
  return t.end();
}

std::size_t Reader::skip_white_space(std::size_t offset) const {
  const std::string_view text = tokens_.source();
  while (offset < text.size() && is_json_space(text[offset])) {
    ++offset;
  }
  return offset;
}

DecodeError Reader::invalid_type(const Token& found, std::string_view expected) const {
  return {"invalid type: " + describe(found) + ", expected " + std::string(expected),
          offset_of_found(found)};
}

DecodeError Reader::invalid_value(const Token& found, std::string_view expected) const {
  return {"invalid value: " + describe(found) + ", expected " + std::string(expected),
          offset_of_found(found)};
}

DecodeError Reader::custom(std::string message, const Token& after) const {
  return {std::move(message), after.end()};
}

DecodeError Reader::custom_here(std::string message) const {
  return {std::move(message), last_end_};
}

DecodeError Reader::syntax_error(const Token& error) const {
  // A syntax-error token carries the parser's message as its string.
  return {std::string(string_of(error)), error.end()};
}

DecodeError Reader::missing_field(std::string_view field, const Token& end_of_object) const {
  // Placed just after the object's closing "}".
  return {"missing field `" + std::string(field) + "`", end_of_object.end()};
}

DecodeError Reader::duplicate_field(std::string_view field, const Token& key) const {
  // The reader has looked past the white space after the key for its colon.
  const std::size_t at = key.end() == kNoOffset ? kNoOffset : skip_white_space(key.end());
  return {"duplicate field `" + std::string(field) + "`", at};
}

DecodeError Reader::invalid_length(std::size_t found, std::string_view expected,
                                   const Token& end_of_array) const {
  return {"invalid length " + std::to_string(found) + ", expected " + std::string(expected),
          end_of_array.end()};
}

DecodeError Reader::trailing_characters() const {
  // Without positions there is no text to search past the comma.
  if (!tokens_.has_positions() || last_end_ == kNoOffset) {
    return {"trailing characters", kNoOffset};
  }
  // Placed on the first character of the surplus value, past its comma.
  const std::string_view text = tokens_.source();
  // For [1,2,3] read as two fields, last_end_ is 4, just after the 2, and the comma moves at to 5,
  // the 3. The offset is then 6; min keeps it within the text.
  std::size_t at = skip_white_space(last_end_);
  if (at < text.size() && text[at] == ',') {
    at = skip_white_space(at + 1);
  }
  return {"trailing characters", std::min(at + 1, text.size())};
}

}  // namespace tovrel::json
