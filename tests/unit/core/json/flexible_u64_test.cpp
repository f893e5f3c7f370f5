/*
 * Tests read_flexible_u64, which reads an unsigned 64-bit value from either a JSON number or a
 * string of decimal digits. Numbers are converted leniently: fractions truncate, negatives read as
 * 0 and values beyond the range saturate to the maximum. Strings are strict: after surrounding
 * Unicode white space and one optional plus sign, only decimal digits are allowed. Failures read
 * from text end with a line and column. Parsed json values give the same results and messages but
 * without a position.
 */
#include "core/json/flexible_u64.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string_view>

namespace tovrel::json {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

struct Accepted {
  std::string_view text;
  std::uint64_t value;
};

TEST(FlexibleU64, AcceptedForms) {
  // Each row pairs JSON text with the value read. "1e3" and the 20-digit overflow pass here as
  // numbers, while the same text inside quotes is refused.
  const Accepted cases[] = {
      {"42", 42},
      {R"("42")", 42},
      {R"(" 42 ")", 42},
      {R"("+42")", 42},
      {R"("\u00a0\t42\u3000")", 42},  // any Unicode white space around the digits
      {R"("007")", 7},
      {"18446744073709551615", kMax},
      {R"("18446744073709551615")", kMax},
      {"2.9", 2},
      {"-5", 0},
      {"-0", 0},
      {"-2.5", 0},
      {"1e30", kMax},
      {"18446744073709551616", kMax},  // above the integer range: a float, saturated
      {"1e3", 1000},
      {"0", 0},
  };
  for (const auto& c : cases) {
    auto got = read_flexible_u64(c.text);
    // ASSERT stops before *got is read from a failed result, and the streamed error text names the
    // cause.
    ASSERT_TRUE(got) << c.text << ": " << got.error().text;
    EXPECT_EQ(*got, c.value) << c.text;
  }
}

struct Refused {
  std::string_view text;
  std::string_view message;
};

TEST(FlexibleU64, RefusedForms) {
  // The column is just past the value's last character. For example, "-1" with its quotes is four
  // characters and reports column 4, and "[1, 2]" reports 6. The quoted text is the raw string,
  // untrimmed. "-1" fails as a string although the number -5 reads as 0.
  const Refused cases[] = {
      {R"("")", "invalid u64 '': cannot parse integer from empty string at line 1 column 2"},
      {R"("   ")", "invalid u64 '   ': cannot parse integer from empty string at line 1 column 5"},
      {R"("-1")", "invalid u64 '-1': invalid digit found in string at line 1 column 4"},
      {R"("+")", "invalid u64 '+': invalid digit found in string at line 1 column 3"},
      {R"(" - ")", "invalid u64 ' - ': invalid digit found in string at line 1 column 5"},
      {R"("++1")", "invalid u64 '++1': invalid digit found in string at line 1 column 5"},
      {R"("1 2")", "invalid u64 '1 2': invalid digit found in string at line 1 column 5"},
      {R"("1.0")", "invalid u64 '1.0': invalid digit found in string at line 1 column 5"},
      {R"("0x10")", "invalid u64 '0x10': invalid digit found in string at line 1 column 6"},
      {R"("1e3")", "invalid u64 '1e3': invalid digit found in string at line 1 column 5"},
      {R"("18446744073709551616")",
       "invalid u64 '18446744073709551616': number too large to fit in target type at line 1 "
       "column 22"},
      // Every character is checked before the value: a bad one wins over an overflow.
      {R"("99999999999999999999x")",
       "invalid u64 '99999999999999999999x': invalid digit found in string at line 1 column 23"},
      {R"("18446744073709551616 -")",
       "invalid u64 '18446744073709551616 -': invalid digit found in string at line 1 column 24"},
      {R"(" 18446744073709551616\u3000")",
       "invalid u64 ' 18446744073709551616\u3000': number too large to fit in target type at line "
       "1 "
       "column 29"},
      {"true",
       "invalid type: boolean `true`, expected an unsigned integer or a string of decimal digits "
       "at "
       "line 1 column 4"},
      {"null",
       "invalid type: null, expected an unsigned integer or a string of decimal digits at line 1 "
       "column 4"},
      {"[1, 2]",
       "invalid type: sequence, expected an unsigned integer or a string of decimal digits at line "
       "1 column 6"},
      {"{}",
       "invalid type: map, expected an unsigned integer or a string of decimal digits at line 1 "
       "column 2"},
  };
  for (const auto& c : cases) {
    auto got = read_flexible_u64(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().text, c.message) << c.text;
  }
}

TEST(FlexibleU64, ParsedValuesReadTheSameWithoutPosition) {
  using nlohmann::json;
  // The string and the integer forms read the same. A parsed value reports no line or column.
  EXPECT_EQ(read_flexible_u64(json("1048576")).value(), 1048576u);
  EXPECT_EQ(read_flexible_u64(json(1048576)).value(), 1048576u);
  EXPECT_EQ(read_flexible_u64(json(-3)).value(), 0u);
  EXPECT_EQ(read_flexible_u64(json(7.99)).value(), 7u);
  EXPECT_EQ(read_flexible_u64(json("")).error().text,
            "invalid u64 '': cannot parse integer from empty string");
  EXPECT_FALSE(read_flexible_u64(json(false)));
}

}  // namespace
}  // namespace tovrel::json
