/*
 * Tests parse_retry_after, which turns a Retry-After header and a JSON response body into a wait,
 * measured against the fixed clock kNow. The header is tried first as whole seconds, then as any
 * of the three HTTP date formats counted from kNow. When the header is missing or unusable, the
 * body's integer retryAfterSeconds is used; failing both, the wait is 60 s unless another fallback
 * is passed. Every result is clamped to between 1 s and 3600 s.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>

#include "core/api/request_pipeline.hpp"

namespace tovrel::api {
namespace {

using namespace std::chrono_literals;
using std::chrono::sys_days;

// Sun, 06 Nov 1994 08:49:37 GMT plus 250 ms.
const std::chrono::system_clock::time_point kNow =
    sys_days{std::chrono::year(1994) / 11 / 6} + 8h + 49min + 37s + 250ms;

// expected is in nanoseconds so that date results with a millisecond part, such as 59750ms,
// compare exactly.
struct RetryCase {
  const char* name;
  std::optional<std::string> header;
  std::string body;
  std::chrono::nanoseconds expected;
};

// Test names and failure messages show the case name, not its bytes.
void PrintTo(const RetryCase& c, std::ostream* os) {
  *os << c.name;
}

class ParseRetryAfter : public ::testing::TestWithParam<RetryCase> {};

TEST_P(ParseRetryAfter, ChoosesAndClampsTheWait) {
  const auto& c = GetParam();
  // The case owns its string; this passes a view of it, or nullopt when there is no header, so a
  // missing header stays distinct from any given text.
  const std::optional<std::string_view> header =
      c.header ? std::optional<std::string_view>(*c.header) : std::nullopt;
  EXPECT_EQ(parse_retry_after(header, c.body, kNow), c.expected);
}

// Date rows are measured from kNow, which includes an extra 250 ms. So 08:50:37 is 60 s minus 250
// ms ahead, giving 59750ms, while 08:49:38 is only 750 ms ahead and is raised to 1 s.
// 18446744073709551615 is the largest 64-bit unsigned value and is clamped, but one more overflows
// and counts as no header, so the 60 s fallback applies. A two-digit RFC 850 year of 40 is read as
// 2040, which is then clamped.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseRetryAfter,
    ::testing::Values(
        RetryCase{"NothingGiven", std::nullopt, "{}", 60s},
        RetryCase{"EmptyBody", std::nullopt, "", 60s}, RetryCase{"Seconds", "120", "", 120s},
        RetryCase{"SecondsWithPlusAndSpaces", " +7\t", "", 7s},
        RetryCase{"ZeroBecomesOneSecond", "0", "", 1s},
        RetryCase{"ClampedTo3600", "7200", "", 3600s},
        RetryCase{"HugeSecondsClamped", "18446744073709551615", "", 3600s},
        RetryCase{"Overflowing64BitsIsNothing", "18446744073709551616", "", 60s},
        RetryCase{"LoneMinusIsNothing", "-", "", 60s},
        RetryCase{"NegativeIsNothing", "-5", "", 60s},
        RetryCase{"FractionIsNothing", "1.5", "", 60s},
        RetryCase{"ImfFixdate", "Sun, 06 Nov 1994 08:50:37 GMT", "", 59750ms},
        RetryCase{"Rfc850", "Sunday, 06-Nov-94 08:51:37 GMT", "", 119750ms},
        RetryCase{"Asctime", "Sun Nov  6 08:52:37 1994", "", 179750ms},
        RetryCase{"AsctimeTwoDigitDay", "Sun Nov 06 08:52:37 1994", "", 179750ms},
        RetryCase{"DateLessThanASecondAhead", "Sun, 06 Nov 1994 08:49:38 GMT", "", 1s},
        RetryCase{"PastDate", "Sat, 05 Nov 1994 08:49:37 GMT", "", 1s},
        RetryCase{"Rfc850YearBefore70IsThisCentury", "Tuesday, 06-Nov-40 08:49:37 GMT", "", 3600s},
        RetryCase{"FarFutureClamped", "Fri, 31 Dec 9999 23:59:59 GMT", "", 3600s},
        RetryCase{"WrongWeekday", "Mon, 06 Nov 1994 08:50:37 GMT", R"({"retryAfterSeconds":5})",
                  5s},
        RetryCase{"NoSuchDay", "Thu, 31 Nov 1994 08:50:37 GMT", "", 60s},
        RetryCase{"YearBefore1970", "Wed, 31 Dec 1969 23:59:59 GMT", "", 60s},
        RetryCase{"LowerCaseMonth", "Sun, 06 nov 1994 08:50:37 GMT", "", 60s},
        RetryCase{"NotGmt", "Sun, 06 Nov 1994 08:50:37 UTC", "", 60s},
        RetryCase{"BadHour", "Sun, 06 Nov 1994 24:00:00 GMT", "", 60s},
        RetryCase{"NeitherNumberNorDateUsesBody", "soon", R"({"retryAfterSeconds":5})", 5s},
        RetryCase{"HeaderWinsOverBody", "120", R"({"retryAfterSeconds":5})", 120s},
        RetryCase{"NonAsciiHeaderIsNothing", "12\xC2\xA0", R"({"retryAfterSeconds":5})", 5s},
        RetryCase{"ControlCharacterHeaderIsNothing", "1\x01", "", 60s},
        RetryCase{"BodyFractionIsNothing", std::nullopt, R"({"retryAfterSeconds":5.0})", 60s},
        RetryCase{"BodyStringIsNothing", std::nullopt, R"({"retryAfterSeconds":"5"})", 60s},
        RetryCase{"BodyNegativeIsNothing", std::nullopt, R"({"retryAfterSeconds":-5})", 60s},
        RetryCase{"BodyZero", std::nullopt, R"({"retryAfterSeconds":0})", 1s},
        RetryCase{"BodyHuge", std::nullopt, R"({"retryAfterSeconds":18446744073709551615})", 3600s},
        RetryCase{"BodyNotAnObject", std::nullopt, "[5]", 60s}),
    [](const auto& info) { return std::string(info.param.name); });

// The wait used when nothing usable is given can be chosen; whatever is given still wins, and the
// bounds still hold.
TEST(ParseRetryAfterFallback, ReplacesOnlyTheMissingWaitAndIsClampedToo) {
  // Each row gives a fallback. It is used only when neither header nor body gives a wait, and it
  // is clamped like any other wait, so 300ms becomes 1 s and 7200s becomes 3600 s.
  struct Case {
    std::optional<std::string_view> header;
    std::string_view body;
    std::chrono::nanoseconds fallback;
    std::chrono::nanoseconds expected;
  } const cases[] = {
      {std::nullopt, "{}", 2s, 2s},  {"not a wait", "", 7s, 7s},
      {"120", "", 2s, 120s},         {std::nullopt, R"({"retryAfterSeconds":5})", 2s, 5s},
      {std::nullopt, "", 300ms, 1s}, {std::nullopt, "", 7200s, 3600s},
  };
  for (const Case& c : cases) {
    // These rows have no names, so the streamed header and body identify the one that failed.
    EXPECT_EQ(parse_retry_after(c.header, c.body, kNow, c.fallback), c.expected)
        << c.header.value_or("(none)") << " " << c.body;
  }
}

}  // namespace
}  // namespace tovrel::api
