/*
 * Parses the three date forms HTTP allows by checking fixed character positions, which yields a
 * DateParts. parse_http_date then turns that into a sys_seconds value. Each form's parser gives
 * nullopt on the first mismatch, so they are simply tried in turn. Ranges, real calendar dates and
 * the weekday are checked once at the end, for whichever form matched.
 */
#include "core/net/http_date.hpp"

#include <array>
#include <cstddef>

namespace tovrel::net {

namespace {

constexpr std::array<std::string_view, 7> kShortDays = {"Sun", "Mon", "Tue", "Wed",
                                                        "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Field values as read, before any range check. weekday uses the same 0-6 numbering as the name
// tables and as weekday::c_encoding().
struct DateParts {
  int weekday = -1;  // 0 = Sunday
  int year = 0;
  unsigned month = 0;  // 1-12
  unsigned day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// Reads exactly `n` decimal digits at `pos`.
std::optional<int> digits(std::string_view s, std::size_t pos, std::size_t n) {
  if (pos + n > s.size()) {
    return std::nullopt;
  }
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') {
      return std::nullopt;
    }
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// Exact, case-sensitive match. "sun" or "NOV" gives -1.
template <std::size_t N>
int index_of(const std::array<std::string_view, N>& names, std::string_view s) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == s) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

bool literal_at(std::string_view s, std::size_t pos, std::string_view lit) {
  return s.substr(pos).starts_with(lit);
}

// "HH:MM:SS" at pos.
bool read_time(std::string_view s, std::size_t pos, DateParts& d) {
  const auto h = digits(s, pos, 2);
  const auto m = digits(s, pos + 3, 2);
  const auto sec = digits(s, pos + 6, 2);
  if (!h || !m || !sec || !literal_at(s, pos + 2, ":") || !literal_at(s, pos + 5, ":")) {
    return false;
  }
  d.hour = *h;
  d.minute = *m;
  d.second = *sec;
  return true;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<DateParts> parse_imf_fixdate(std::string_view s) {
  DateParts d;
  // For "Sun, 06 Nov 1994 08:49:37 GMT", the weekday is at 0-2, the day at 5-6, the month at 8-10,
  // the year at 12-15, the time at 17-24 and " GMT" at 25-28, 29 characters in all.
  if (s.size() != 29 || !literal_at(s, 3, ", ") || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' ||
      !literal_at(s, 25, " GMT")) {
    return std::nullopt;
  }
  d.weekday = index_of(kShortDays, s.substr(0, 3));
  const auto day = digits(s, 5, 2);
  const int month = index_of(kMonths, s.substr(8, 3));
  const auto year = digits(s, 12, 4);
  if (d.weekday < 0 || !day || month < 0 || !year || !read_time(s, 17, d)) {
    return std::nullopt;
  }
  d.day = static_cast<unsigned>(*day);
  d.month = static_cast<unsigned>(month + 1);
  d.year = *year;
  return d;
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
std::optional<DateParts> parse_rfc850(std::string_view s) {
  DateParts d;
  // The long weekday name varies in length, so the comma is found first. Everything after it then
  // has fixed positions.
  const std::size_t comma = s.find(',');
  if (comma == std::string_view::npos) {
    return std::nullopt;
  }
  d.weekday = index_of(kLongDays, s.substr(0, comma));
  const std::string_view rest = s.substr(comma);
  // ", DD-Mon-YY HH:MM:SS GMT"
  if (d.weekday < 0 || rest.size() != 24 || !literal_at(rest, 0, ", ") || rest[4] != '-' ||
      rest[8] != '-' || rest[11] != ' ' || !literal_at(rest, 20, " GMT")) {
    return std::nullopt;
  }
  const auto day = digits(rest, 2, 2);
  const int month = index_of(kMonths, rest.substr(5, 3));
  const auto yy = digits(rest, 9, 2);
  if (!day || month < 0 || !yy || !read_time(rest, 12, d)) {
    return std::nullopt;
  }
  d.day = static_cast<unsigned>(*day);
  d.month = static_cast<unsigned>(month + 1);
  // 94 gives 1994, 69 gives 2069 and 70 gives 1970.
  d.year = *yy < 70 ? 2000 + *yy : 1900 + *yy;
  return d;
}

// "Sun Nov  6 08:49:37 1994" (the day padded with a space, or two digits)
std::optional<DateParts> parse_asctime(std::string_view s) {
  DateParts d;
  if (s.size() != 24 || s[3] != ' ' || s[7] != ' ' || s[10] != ' ' || s[19] != ' ') {
    return std::nullopt;
  }
  d.weekday = index_of(kShortDays, s.substr(0, 3));
  const int month = index_of(kMonths, s.substr(4, 3));
  // "Sun Nov  6" has a space at 8 and a single digit at 9, while "Sun Nov 16" has two digits at
  // 8-9.
  std::optional<int> day = s[8] == ' ' ? digits(s, 9, 1) : digits(s, 8, 2);
  const auto year = digits(s, 20, 4);
  if (d.weekday < 0 || month < 0 || !day || !year || !read_time(s, 11, d)) {
    return std::nullopt;
  }
  d.day = static_cast<unsigned>(*day);
  d.month = static_cast<unsigned>(month + 1);
  d.year = *year;
  return d;
}

}  // namespace

std::optional<std::chrono::sys_seconds> parse_http_date(std::string_view s) {
  std::optional<DateParts> d = parse_imf_fixdate(s);
  if (!d) {
    d = parse_rfc850(s);
  }
  if (!d) {
    d = parse_asctime(s);
  }
  // A second of 60 is refused, as is any year that sys_seconds should not represent here.
  if (!d || d->year < 1970 || d->year > 9999 || d->hour > 23 || d->minute > 59 || d->second > 59) {
    return std::nullopt;
  }
  const std::chrono::year_month_day ymd{std::chrono::year(d->year), std::chrono::month(d->month),
                                        std::chrono::day(d->day)};
  // Rejects days that do not exist, such as 31 Nov or day 0. The month is always 1-12 because it
  // comes from the table index.
  if (!ymd.ok()) {
    return std::nullopt;
  }
  const std::chrono::sys_days days(ymd);
  // c_encoding() counts Sunday as 0, matching the tables. 06 Nov 1994 is a Sunday, so "Sun" passes
  // and "Mon" fails.
  if (std::chrono::weekday(days).c_encoding() != static_cast<unsigned>(d->weekday)) {
    return std::nullopt;
  }
  // GMT is taken as UTC, the clock sys_seconds counts in.
  return std::chrono::sys_seconds(days) + std::chrono::hours(d->hour) +
         std::chrono::minutes(d->minute) + std::chrono::seconds(d->second);
}

}  // namespace tovrel::net
