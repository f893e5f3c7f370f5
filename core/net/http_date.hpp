#pragma once
// Dates in HTTP headers (Retry-After): IMF-fixdate "Sun, 06 Nov 1994 08:49:37 GMT", RFC 850
// "Sunday, 06-Nov-94 08:49:37 GMT" and asctime "Sun Nov  6 08:49:37 1994".

#include <chrono>
#include <optional>
#include <string_view>

namespace tovrel::net {

// The instant a date names, read exactly: names in their case, the weekday matching the date,
// years 1970-9999 (a two-digit year below 70 is in this century). Nothing for anything else.
std::optional<std::chrono::sys_seconds> parse_http_date(std::string_view s);

}  // namespace tovrel::net
