/*
 * Turns UUID text into 16 bytes by first reducing it to 32 hex digits, then reading each pair of
 * digits high digit first.
 */
#include "core/upload/uuid_text.hpp"

#include <string>

namespace tovrel::upload {

namespace {

// -1 marks a character that is not a hex digit.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::array<unsigned char, 16>> parse_uuid(std::string_view text) {
  std::string digits;
  if (text.size() == 36) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
      // Rejects a hyphen anywhere other than offsets 8, 13, 18 and 23, and rejects anything but a
      // hyphen at those offsets.
      if (hyphen_place != (text[i] == '-')) {
        return std::nullopt;
      }
      if (!hyphen_place) {
        digits += text[i];
      }
    }
  } else if (text.size() == 32) {
    digits = text;
  } else {
    return std::nullopt;
  }
  std::array<unsigned char, 16> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const int hi = hex_value(digits[2 * i]);
    const int lo = hex_value(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      return std::nullopt;
    }
    // The pair "3f" gives 3 * 16 + 15 = 63.
    bytes[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  return bytes;
}

}  // namespace tovrel::upload
