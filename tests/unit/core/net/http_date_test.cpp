/*
 * Checks that parse_http_date reads the three HTTP date forms (the GMT form with a four-digit
 * year, the dashed form with a two-digit year, and the asctime form) as the same instant. Each row
 * that varies the weekday, case, zone, spacing, field width or range must be refused. Expected
 * instants come from the helper at, and one loop compares each row.
 */
#include "core/net/http_date.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace tovrel::net {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Counts days from the civil date through sys_days, so at(1970, 1, 1, 0h, 0min, 0s) equals
// sys_seconds{}, the epoch that the 1970 rows expect.
constexpr sys_seconds at(int y, unsigned m, unsigned d, hours h, minutes min, seconds s) {
  return sys_days{year(y) / month(m) / day(d)} + h + min + s;
}

TEST(ParseHttpDate, ThreeFormsReadExactly) {
  const sys_seconds nov6 = at(1994, 11, 6, 8h, 49min, 37s);
  // An empty optional marks an input that must be refused, and EXPECT_EQ on two optionals checks
  // both presence and value.
  const std::pair<std::string, std::optional<sys_seconds>> cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", nov6},
      {"Sunday, 06-Nov-94 08:49:37 GMT", nov6},
      {"Sun Nov  6 08:49:37 1994", nov6},
      {"Sun Nov 06 08:49:37 1994", nov6},
      {"Thu, 01 Jan 1970 00:00:00 GMT", sys_seconds{}},
      {"Fri, 31 Dec 9999 23:59:59 GMT", at(9999, 12, 31, 23h, 59min, 59s)},
      {"Thu, 29 Feb 2024 12:00:00 GMT", at(2024, 2, 29, 12h, 0min, 0s)},
      // A two-digit year below 70 is in this century, from 70 in the last one.
      {"Tuesday, 06-Nov-40 08:49:37 GMT", at(2040, 11, 6, 8h, 49min, 37s)},
      {"Thursday, 01-Jan-70 00:00:00 GMT", sys_seconds{}},
      // Refused: a weekday that is not the date's, impossible days and times, other cases,
      // zones and spacing, years out of range.
      {"Mon, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Monday, 06-Nov-94 08:49:37 GMT", std::nullopt},
      {"Thu, 31 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Thu, 29 Feb 2023 12:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:60 GMT", std::nullopt},
      {"Sun, 06 nov 1994 08:49:37 GMT", std::nullopt},
      {"sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
      {"Sun,  06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08-49-37 GMT", std::nullopt},
      {"Sun, 06 Nov +994 08:49:37 GMT", std::nullopt},
      {"Wed, 31 Dec 1969 23:59:59 GMT", std::nullopt},
      {"Sun, 06-Nov-94 08:49:37 GMT", std::nullopt},
      {"Sunday, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun Nov 6 08:49:37 1994", std::nullopt},
      {"Sun Nov  6 08:49:37 94", std::nullopt},
      {"1994-11-06T08:49:37Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    // EXPECT rather than ASSERT lets every row run after a failure, and streaming the text names
    // each failing input.
    EXPECT_EQ(parse_http_date(text), want) << text;
  }
}

}  // namespace
}  // namespace tovrel::net
