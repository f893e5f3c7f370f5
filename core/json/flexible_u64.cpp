/*
 * Reads the lenient number V from the token where a value starts. An integer token is taken as it
 * is, a signed one gives 0, a float saturates, and a string goes through a strict digit parser. A
 * container is skipped whole before the failure, so the failure is placed after it.
 * read_flexible_u64 runs this codec over a whole text or over a parsed tree.
 */
#include "core/json/flexible_u64.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "core/base/unicode.hpp"
#include "core/json/decode.hpp"

namespace tovrel::json {

namespace {

constexpr std::string_view kExpected = "an unsigned integer or a string of decimal digits";

std::uint64_t saturate(double d) {
  // NaN also fails this test and gives 0.
  if (!(d > 0.0)) {
    return 0;  // negative, zero, negative zero
  }
  // The literal is 2^64, which a double holds exactly. Casting it or anything above it would
  // overflow, so 1e20 gives 18446744073709551615.
  if (d >= 18446744073709551616.0) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return static_cast<std::uint64_t>(d);  // cuts the fraction toward zero
}

}  // namespace

std::expected<std::uint64_t, std::string_view> parse_u64_text(std::string_view s) {
  std::string_view digits = trim_white_space(s);
  if (digits.empty()) {
    return std::unexpected("cannot parse integer from empty string");
  }
  // A lone sign is reported as a bad digit, not as empty text.
  if (digits == "+" || digits == "-") {
    return std::unexpected("invalid digit found in string");
  }
  // Only one leading '+' is dropped: "++1" and "-1" then fail the digit check.
  if (digits.front() == '+') {
    digits.remove_prefix(1);
  }
  // Every character is checked before the value: a bad character is reported even where the
  // digits before it would already overflow.
  if (digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::unexpected("invalid digit found in string");
  }
  std::uint64_t value = 0;
  for (const char c : digits) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // This tests whether value*10+digit would exceed 2^64-1 without the test itself overflowing.
    // For "18446744073709551616", the last step has value 1844674407370955161 and digit 6, while
    // (max-6)/10 is 1844674407370955160, so it fails. With a final digit of 5 the two sides are
    // equal, and the value passes.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      return std::unexpected("number too large to fit in target type");
    }
    value = value * 10 + digit;
  }
  return value;
}

DecodeStatus V::decode(Reader& r, std::uint64_t& out) {
  auto first = r.peek_value();
  if (!first) {
    return std::unexpected(first.error());
  }
  const Token& t = **first;
  switch (t.kind()) {
    case TokenKind::Unsigned:
      out = r.unsigned_of(t);
      break;
    case TokenKind::Signed:
      // Every Signed token gives 0, the value a negative number saturates to.
      out = 0;
      break;
    case TokenKind::Float:
      out = saturate(r.float_of(t));
      break;
    case TokenKind::String: {
      const std::string_view s = r.string_of(t);
      const auto parsed = parse_u64_text(s);
      if (!parsed) {
        // Quoted in every record, those that can carry a token included: the field holds a size
        // or a count, never a secret.
        std::string message = "invalid u64 '" + std::string(s) + "': ";
        message += parsed.error();
        return std::unexpected(r.custom(std::move(message), t));
      }
      out = *parsed;
      break;
    }
    case TokenKind::BeginArray:
    case TokenKind::BeginObject: {
      // The message names the container as "map" or "sequence". The whole value is skipped first
      // so that custom_here places the failure at its end, e.g. after the "]" of [1,2].
      std::string message =
          "invalid type: " + r.describe(t) + ", expected " + std::string(kExpected);
      if (auto st = r.skip_value(); !st) {
        return st;
      }
      return std::unexpected(r.custom_here(std::move(message)));
    }
    default:
      // Null and booleans fail as a wrong type, placed just after the token.
      return std::unexpected(r.invalid_type(t, kExpected));
  }
  r.advance();
  return {};
}

Result<std::uint64_t> read_flexible_u64(std::string_view json_text) {
  return decode<std::uint64_t, V>(json_text);
}

Result<std::uint64_t> read_flexible_u64(const nlohmann::json& value) {
  return decode_value<std::uint64_t, V>(value);
}

}  // namespace tovrel::json
