#pragma once
// UTF-8 text helpers: validity, Unicode white-space trimming, lossy decoding, ASCII case.

#include <cstddef>
#include <string>
#include <string_view>

namespace tovrel {

bool is_valid_utf8(std::string_view s);

// Length of the well-formed UTF-8 sequence at the start of s, or 0 when it is not one (or s is
// empty). Overlong forms, surrogates and code points above U+10FFFF are not well formed.
std::size_t utf8_sequence_length(std::string_view s);

// s without the Unicode White_Space characters at both ends (ASCII and the others, e.g. U+00A0,
// U+2003, U+3000). s need not be valid UTF-8; invalid bytes are never trimmed.
std::string_view trim_white_space(std::string_view s);

// True when s is empty or holds nothing but that white space.
bool is_blank(std::string_view s);

// s with every ill-formed sequence replaced by U+FFFD, one replacement per maximal subpart.
std::string utf8_lossy(std::string_view s);

// Lower-cases A-Z only; every other byte is kept.
std::string ascii_lower(std::string_view s);

// Upper-cases a-z only; every other byte is kept.
constexpr char ascii_upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}
std::string ascii_upper(std::string_view s);

}  // namespace tovrel
