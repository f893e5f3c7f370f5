/*
 * Builds a double-quoted, escaped literal from arbitrary bytes by walking the input one UTF-8
 * sequence at a time. ASCII bytes go through a switch of named escapes and control-character
 * escapes. Multi-byte sequences are checked with utf8_sequence_length and kept unless they encode
 * a C1 control. Ill-formed bytes are written one at a time as "\x" escapes.
 */
#include "core/base/quoted.hpp"

#include <cstdint>

#include "core/base/unicode.hpp"

namespace tovrel {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// "\u{hex}" with the digits of the code point, no leading zeros.
void append_code_point_escape(std::string& out, std::uint32_t cp) {
  out += "\\u{";
  int shift = 28;
  while (shift > 0 && ((cp >> shift) & 0xf) == 0) {
    shift -= 4;
  }
  for (; shift >= 0; shift -= 4) {
    out += kHexDigits[(cp >> shift) & 0xf];
  }
  out += '}';
}

void append_byte_escape(std::string& out, unsigned char byte) {
  out += "\\x";
  out += kHexDigits[byte >> 4];
  out += kHexDigits[byte & 0xf];
}

}  // namespace

std::string quote_literal(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\0':
          out += "\\0";
          break;
        default:
          if (c < 0x20 || c == 0x7f) {
            append_code_point_escape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // Zero means this lead byte does not start a well-formed sequence: only that one byte is
    // escaped and the scan resumes at the next, so valid text after a stray byte is kept.
    const std::size_t len = utf8_sequence_length(s.substr(i));
    if (len == 0) {
      append_byte_escape(out, c);
      ++i;
      continue;
    }
    // C1 controls (U+0080..U+009F) are the two-byte sequences C2 80..C2 9F.
    if (len == 2 && c == 0xc2 && static_cast<unsigned char>(s[i + 1]) < 0xa0) {
      append_code_point_escape(out, static_cast<unsigned char>(s[i + 1]));
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace tovrel
