/*
 * Formats byte counts in binary units with one decimal, and picks the singular or plural noun for
 * file counts.
 */
#include "cli/size_text.hpp"

#include <array>
#include <charconv>
#include <system_error>

namespace tovrel::cli {

std::string format_size(std::uint64_t bytes) {
  if (bytes < 1024) {
    return std::to_string(bytes) + " B";
  }
  static constexpr std::array<std::string_view, 5> kUnits = {"KB", "MB", "GB", "TB", "PB"};
  constexpr double kStep = 1.0 / 1024.0;
  // The division before the loop starts the value at KB. For example, 1536 gives 1.5, which is
  // already under 1024, so the unit stays 0.
  double value = static_cast<double>(bytes) * kStep;
  std::size_t unit = 0;
  // The index bound stops at PB, so 2^64-1 bytes prints as "16384.0 PB".
  while (value >= 1024.0 && unit + 1 < kUnits.size()) {
    value *= kStep;
    ++unit;
  }
  // to_chars rounds the exact binary value, so a true tie goes to the even digit.
  std::array<char, 64> digits{};
  const auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), value,
                                       std::chars_format::fixed, 1);
  // If the conversion fails, "?" stands in for the digits.
  std::string text = ec == std::errc{} ? std::string(digits.data(), end) : std::string("?");
  text += ' ';
  text += kUnits[unit];
  return text;
}

std::string_view file_noun(std::uint64_t count) {
  return count == 1 ? "file" : "files";
}

}  // namespace tovrel::cli
