/*
 * Implements the UTF-8 helpers on one scanner, scan_sequence, which checks the sequence at the
 * start of a view against the well-formed byte ranges and reports either its full length or the
 * length of its maximal ill-formed prefix. utf8_sequence_length and is_valid_utf8 accept only
 * complete sequences. utf8_lossy uses the prefix length to decide how many bytes one U+FFFD
 * replaces. trim_white_space decodes complete sequences and tests them against the White_Space
 * list.
 */
#include "core/base/unicode.hpp"

#include <cstdint>

namespace tovrel {

namespace {

// Length of the maximal subpart of an ill-formed sequence at the start of s, or the full length
// of a well-formed one; `complete` tells which. Follows the UTF-8 well-formed byte table.
struct Scan {
  std::size_t length;
  bool complete;
};

// Reads s[0], so s must be non-empty; utf8_sequence_length checks for empty input and utf8_lossy
// calls it only while bytes remain.
Scan scan_sequence(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    return {1, true};
  }
  std::size_t need;
  unsigned char lo = 0x80;
  unsigned char hi = 0xbf;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    need = 2;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    need = 3;
    if (b0 == 0xe0) {
      lo = 0xa0;
    } else if (b0 == 0xed) {
      hi = 0x9f;
    }
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    need = 4;
    if (b0 == 0xf0) {
      lo = 0x90;
    } else if (b0 == 0xf4) {
      hi = 0x8f;
    }
  } else {
    return {1, false};
  }
  std::size_t i = 1;
  for (; i < need; ++i) {
    if (i >= s.size()) {
      // A truncated sequence reports the bytes seen so far as its prefix: E2 82 at the end of
      // input gives {2, false}, one replacement in utf8_lossy.
      return {i, false};
    }
    const auto b = static_cast<unsigned char>(s[i]);
    const unsigned char min = i == 1 ? lo : 0x80;
    const unsigned char max = i == 1 ? hi : 0xbf;
    if (b < min || b > max) {
      return {i, false};
    }
  }
  return {need, true};
}

std::uint32_t decode(std::string_view s, std::size_t len) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (len == 1) {
    return b0;
  }
  // 0x7f >> len keeps the payload bits of the lead: 0x1f for 2 bytes, 0x0f for 3, 0x07 for 4; C3
  // A9 gives (0x03 << 6) | 0x29 = 0xe9.
  std::uint32_t cp = b0 & (0x7f >> len);
  for (std::size_t i = 1; i < len; ++i) {
    cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3f);
  }
  return cp;
}

bool is_white_space(std::uint32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0a:
    case 0x0b:
    case 0x0c:
    case 0x0d:
    case 0x20:
    case 0x85:
    case 0xa0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202f:
    case 0x205f:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200a;
  }
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view s) {
  if (s.empty()) {
    return 0;
  }
  const Scan sc = scan_sequence(s);
  return sc.complete ? sc.length : 0;
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t len = utf8_sequence_length(s.substr(i));
    if (len == 0) {
      return false;
    }
    i += len;
  }
  return true;
}

std::string_view trim_white_space(std::string_view s) {
  // Leading: walk forward over white-space sequences.
  std::size_t start = 0;
  while (start < s.size()) {
    const std::size_t len = utf8_sequence_length(s.substr(start));
    if (len == 0 || !is_white_space(decode(s.substr(start), len))) {
      break;
    }
    start += len;
  }
  // Trailing: a sequence is at most 4 bytes; find the last sequence start and test it.
  std::size_t end = s.size();
  while (end > start) {
    bool trimmed = false;
    // Tries tail lengths 1 to 4 and stops at the first complete sequence: for C2 A0, "A0" alone is
    // ill-formed, "C2 A0" is U+00A0 and is trimmed. The end - start bound keeps the search out of
    // the leading part already skipped. When no length fits, trimmed stays false and the loop
    // ends, which is why invalid bytes are never trimmed.
    for (std::size_t len = 1; len <= 4 && len <= end - start; ++len) {
      const std::string_view tail = s.substr(end - len, len);
      if (utf8_sequence_length(tail) == len) {
        if (is_white_space(decode(tail, len))) {
          end -= len;
          trimmed = true;
        }
        break;
      }
    }
    if (!trimmed) {
      break;
    }
  }
  return s.substr(start, end - start);
}

bool is_blank(std::string_view s) {
  return trim_white_space(s).empty();
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const Scan sc = scan_sequence(s.substr(i));
    if (sc.complete) {
      out.append(s.substr(i, sc.length));
    } else {
      out += "\xef\xbf\xbd";
    }
    // length is at least 1 even when ill-formed, so the loop always advances; F0 9F 41 gives {2,
    // false}, one U+FFFD, then "A".
    i += sc.length;
  }
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Uses the constexpr char overload from the header.
    c = ascii_upper(c);
  }
  return out;
}

}  // namespace tovrel
