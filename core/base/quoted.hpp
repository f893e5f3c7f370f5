#pragma once
// Texts shown inside failures and debug forms, as double-quoted literals.

#include <string>
#include <string_view>

namespace tovrel {

// In double quotes: quotes and backslashes escaped, "\n", "\r", "\t" and "\0" as such, the other
// control characters (C0, DEL and C1) as "\u{hex}"; other valid UTF-8 kept as it is, and bytes
// that are not UTF-8 as "\x" with two hexadecimal digits. The result is always valid UTF-8.
std::string quote_literal(std::string_view s);

}  // namespace tovrel
