/*
 * Parses http and https URLs into ParsedUrl. preprocess strips controls, then parse_special_url
 * reads the scheme, the authority (user info, host, port), the path segments with "." and ".."
 * resolved, the query and the fragment. Hosts go through parse_host: bracketed text is read as
 * IPv6; other text is percent-decoded, converted to ASCII with libidn2, checked for forbidden
 * characters, and read as IPv4 when its last label is numeric. Each failure returns one of the
 * fixed message texts. serialize_host and serialize_origin turn a parsed host, scheme and port
 * back into text, leaving out the default port.
 */
#include "core/config/origin_parser.hpp"

#include <idn2.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <utility>

namespace tovrel::config {
namespace {

constexpr std::string_view kNoScheme = "missing URL scheme";
constexpr std::string_view kBadScheme = "unsupported URL scheme";
constexpr std::string_view kEmptyHost = "empty host";
constexpr std::string_view kBadPort = "invalid port number";
constexpr std::string_view kBadIpv4 = "invalid IPv4 address";
constexpr std::string_view kBadIpv6 = "invalid IPv6 address";
constexpr std::string_view kBadIdn = "invalid international domain name";
constexpr std::string_view kBadDomainChar = "invalid domain character";

template <class T>
using Parse = std::expected<T, std::string>;

std::unexpected<std::string> failure(std::string_view text) {
  return std::unexpected<std::string>(std::string(text));
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

char to_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), to_lower);
  return out;
}

// Value of c as a digit of the radix (8, 10 or 16), or -1.
int digit_value(char c, int radix) {
  int v = -1;
  if (is_digit(c)) {
    v = c - '0';
  } else if (c >= 'a' && c <= 'f') {
    v = c - 'a' + 10;
  } else if (c >= 'A' && c <= 'F') {
    v = c - 'A' + 10;
  }
  // Filters digits too large for the radix: '8' in radix 8 and 'a' in radix 10 both give -1.
  return v < radix ? v : -1;
}

// Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
std::string preprocess(std::string_view in) {
  // Bytes 0x00..0x20 cover every C0 control and space; the cast keeps bytes of 0x80 and above,
  // negative when char is signed, from counting.
  auto c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!in.empty() && c0_or_space(in.front())) in.remove_prefix(1);
  while (!in.empty() && c0_or_space(in.back())) in.remove_suffix(1);
  std::string out;
  out.reserve(in.size());
  for (char c : in) {
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}

// Always returns at least one part, so callers may use back(): "a..b." gives "a", "", "b", "", and
// empty input gives one empty part.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// One part of an IPv4 address: decimal, "0x" hexadecimal or "0" octal. Values are saturated
// well above 2^32 so that an over-long part still fails the range checks without overflowing.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  // "0x" takes hexadecimal, any other leading 0 followed by more characters takes octal; "0x"
  // alone leaves no digits and yields 0.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  constexpr std::uint64_t kCap = std::uint64_t{1} << 40;
  std::uint64_t value = 0;
  for (char c : s) {
    int d = digit_value(c, radix);
    if (d < 0) return std::nullopt;
    // The cap keeps value at most 2^40, so value * 16 + 15 still fits in 64 bits.
    value = std::min(kCap, value * static_cast<std::uint64_t>(radix) + static_cast<unsigned>(d));
  }
  return value;
}

// A domain whose last label (ignoring one trailing dot) is a number is taken as an IPv4 address.
bool ends_in_a_number(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty()) {
    // Only empty input gives a single empty part; a trailing dot as in "1.2.3.4." drops its empty
    // part.
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  // An all-digit label counts even when it is not a valid number: "example.09" is sent to
  // parse_ipv4, where "09" fails as octal, so the whole host fails.
  if (!last.empty() && std::ranges::all_of(last, is_digit)) return true;
  return parse_ipv4_number(last).has_value();
}

Parse<std::uint32_t> parse_ipv4(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return failure(kBadIpv4);
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return failure(kBadIpv4);
    numbers.push_back(*n);
  }
  // Every part but the last must fit one byte.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return failure(kBadIpv4);
  }
  // The last number fills every byte the earlier parts left.
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return failure(kBadIpv4);
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

Parse<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view s) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t i) { return i < s.size() ? s[i] : '\0'; };
  auto eof = [&] { return p >= s.size(); };

  // A leading colon must be part of "::"; compress then marks index 1, where the zero run starts.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return failure(kBadIpv6);
    p += 2;
    compress = ++piece;
  }
  while (!eof()) {
    if (piece == 8) return failure(kBadIpv6);
    if (at(p) == ':') {
      // A second "::" is rejected.
      if (compress) return failure(kBadIpv6);
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    // At most four hex digits per piece; a fifth leaves p on a digit, which fails below as neither
    // ':' nor the end.
    while (length < 4 && !eof() && digit_value(at(p), 16) >= 0) {
      value = value * 16 + static_cast<unsigned>(digit_value(at(p), 16));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // Embedded IPv4 address in the last two pieces.
      if (length == 0) return failure(kBadIpv6);
      // The digits just read are reread as the first decimal IPv4 number.
      p -= length;
      // The IPv4 form fills two pieces, so it cannot start after piece 6.
      if (piece > 6) return failure(kBadIpv6);
      int numbers_seen = 0;
      while (!eof()) {
        std::optional<unsigned> v4;
        if (numbers_seen > 0) {
          if (at(p) != '.' || numbers_seen >= 4) return failure(kBadIpv6);
          ++p;
        }
        if (!is_digit(at(p))) return failure(kBadIpv6);
        while (is_digit(at(p))) {
          auto number = static_cast<unsigned>(at(p) - '0');
          if (!v4) {
            v4 = number;
          } else if (*v4 == 0) {
            return failure(kBadIpv6);
          } else {
            v4 = *v4 * 10 + number;
          }
          if (*v4 > 255) return failure(kBadIpv6);
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *v4);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return failure(kBadIpv6);
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A piece followed by a single colon at the end fails.
      if (eof()) return failure(kBadIpv6);
    } else if (!eof()) {
      return failure(kBadIpv6);
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    // Moves the pieces read after "::" to the end: "1::2" reads [1, 2, 0, ...] with compress 1,
    // and one swap of indices 7 and 1 gives [1, 0, 0, 0, 0, 0, 0, 2].
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return failure(kBadIpv6);
  }
  return address;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A '%' without two hex digits after it is copied as it is.
    if (s[i] == '%' && i + 2 < s.size() && digit_value(s[i + 1], 16) >= 0 &&
        digit_value(s[i + 2], 16) >= 0) {
      out.push_back(static_cast<char>(digit_value(s[i + 1], 16) * 16 + digit_value(s[i + 2], 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool has_punycode_label(std::string_view domain) {
  return std::ranges::any_of(split_dots(domain), [](std::string_view label) {
    return label.size() >= 4 && lower_ascii(label.substr(0, 4)) == "xn--";
  });
}

Parse<std::string> domain_to_ascii(const std::string& domain) {
  // A NUL would end the C string early and hide the rest of the name from the checks.
  if (domain.find('\0') != std::string::npos) return failure(kBadDomainChar);
  bool ascii =
      std::ranges::all_of(domain, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // Plain ASCII names without punycode labels only need lower-casing.
  if (ascii && !has_punycode_label(domain)) return lower_ascii(domain);

  char* raw = nullptr;
  // Non-ASCII names, and names with an "xn--" label, go through libidn2 with NFC normalisation of
  // the input; a conversion failure becomes the international-name error.
  int rc = idn2_to_ascii_8z(domain.c_str(), &raw, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  // The buffer allocated by libidn2 is freed on every return path.
  std::unique_ptr<char, decltype(&idn2_free)> out(raw, &idn2_free);
  if (rc != IDN2_OK || !out) return failure(kBadIdn);
  std::string result(out.get());
  if (result.empty()) return failure(kEmptyHost);
  return result;
}

bool is_forbidden_domain_char(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u == 0x7f) return true;
  return std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos;
}

Parse<UrlHost> parse_host(std::string_view input) {
  UrlHost host;
  // input must be non-empty; parse_special_url checks this before calling.
  if (input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return failure(kBadIpv6);
    auto v6 = parse_ipv6(input.substr(1, input.size() - 2));
    if (!v6) return std::unexpected(std::move(v6.error()));
    host.kind = UrlHost::Kind::Ipv6;
    host.ipv6 = *v6;
    return host;
  }
  auto ascii = domain_to_ascii(percent_decode(input));
  if (!ascii) return std::unexpected(std::move(ascii.error()));
  // Checked after decoding and conversion, so an encoded character such as "%2F" is still caught.
  if (std::ranges::any_of(*ascii, is_forbidden_domain_char)) return failure(kBadDomainChar);
  if (ends_in_a_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return std::unexpected(std::move(v4.error()));
    host.kind = UrlHost::Kind::Ipv4;
    host.ipv4 = *v4;
    return host;
  }
  host.domain = std::move(*ascii);
  return host;
}

std::uint16_t default_port(std::string_view scheme) {
  // Only http and https get this far, so every other scheme's port is 443 here.
  return scheme == "http" ? 80 : 443;
}

bool is_dot_segment(std::string_view s) {
  return s == "." || lower_ascii(s) == "%2e";
}

bool is_double_dot_segment(std::string_view s) {
  std::string l = lower_ascii(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

}  // namespace

std::expected<ParsedUrl, std::string> parse_special_url(std::string_view raw) {
  const std::string input = preprocess(raw);
  const std::string_view s = input;
  const std::size_t n = s.size();
  ParsedUrl url;

  // Scheme.
  if (n == 0 || !is_alpha(s[0])) return failure(kNoScheme);
  std::size_t p = 1;
  while (p < n && (is_alpha(s[p]) || is_digit(s[p]) || s[p] == '+' || s[p] == '-' || s[p] == '.')) {
    ++p;
  }
  if (p == n || s[p] != ':') return failure(kNoScheme);
  url.scheme = lower_ascii(s.substr(0, p));
  if (url.scheme != "http" && url.scheme != "https") return failure(kBadScheme);
  ++p;
  // Any number of slashes, either way round, may precede the authority.
  while (p < n && (s[p] == '/' || s[p] == '\\')) ++p;

  // Authority: user info up to the last "@", then host and port.
  std::size_t authority_end = s.find_first_of("/\\?#", p);
  if (authority_end == std::string_view::npos) authority_end = n;
  std::string_view authority = s.substr(p, authority_end - p);
  // rfind lets earlier '@' characters stay in the user info; the password is split at the first
  // ':' and neither part is percent-decoded.
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    std::size_t colon = userinfo.find(':');
    url.username = std::string(userinfo.substr(0, colon));
    if (colon != std::string_view::npos) url.password = std::string(userinfo.substr(colon + 1));
    authority.remove_prefix(at + 1);
    if (authority.empty()) return failure(kEmptyHost);
  }
  std::size_t port_colon = std::string_view::npos;
  bool in_brackets = false;
  // The port begins at the first ':' outside brackets, so the colons of an IPv6 literal are
  // skipped.
  for (std::size_t i = 0; i < authority.size(); ++i) {
    char c = authority[i];
    if (c == ':' && !in_brackets) {
      port_colon = i;
      break;
    }
    if (c == '[') in_brackets = true;
    if (c == ']') in_brackets = false;
  }
  std::string_view host_text = authority.substr(0, port_colon);
  if (host_text.empty()) return failure(kEmptyHost);
  auto host = parse_host(host_text);
  if (!host) return std::unexpected(std::move(host.error()));
  url.host = std::move(*host);
  if (port_colon != std::string_view::npos) {
    std::string_view port_text = authority.substr(port_colon + 1);
    std::uint32_t port = 0;
    for (char c : port_text) {
      if (!is_digit(c)) return failure(kBadPort);
      port = std::min<std::uint32_t>(port * 10 + static_cast<std::uint32_t>(c - '0'), 65536);
    }
    if (port > 65535) return failure(kBadPort);
    if (!port_text.empty() && port != default_port(url.scheme)) {
      url.port = static_cast<std::uint16_t>(port);
    }
  }

  // Path: segments split by "/" or "\", with "." and ".." resolved.
  p = authority_end;
  if (p < n && (s[p] == '/' || s[p] == '\\')) ++p;
  std::string segment;
  for (;; ++p) {
    bool end = p >= n || s[p] == '?' || s[p] == '#';
    if (!end && s[p] != '/' && s[p] != '\\') {
      segment.push_back(s[p]);
      continue;
    }
    if (is_double_dot_segment(segment)) {
      if (!url.path.empty()) url.path.pop_back();
      if (end) url.path.emplace_back();
    } else if (is_dot_segment(segment)) {
      if (end) url.path.emplace_back();
    } else {
      url.path.push_back(std::move(segment));
    }
    segment.clear();
    if (end) break;
  }

  if (p < n && s[p] == '?') {
    // The query runs from after '?' to the first '#' or the end; the fragment is everything after
    // '#'.
    std::size_t hash = s.find('#', p + 1);
    if (hash == std::string_view::npos) hash = n;
    url.query = std::string(s.substr(p + 1, hash - p - 1));
    p = hash;
  }
  if (p < n && s[p] == '#') url.fragment = std::string(s.substr(p + 1));
  return url;
}

std::string serialize_host(const UrlHost& host) {
  switch (host.kind) {
    case UrlHost::Kind::Domain:
      return host.domain;
    case UrlHost::Kind::Ipv4: {
      std::string out;
      // Writes the four bytes from the most significant one down, in dotted decimal.
      for (int shift = 24; shift >= 0; shift -= 8) {
        if (!out.empty()) out.push_back('.');
        out += std::to_string((host.ipv4 >> shift) & 0xff);
      }
      return out;
    }
    case UrlHost::Kind::Ipv6:
      break;
  }
  // The first longest run of two or more zero pieces becomes "::".
  std::optional<std::size_t> compress;
  // Starting at 1 means only runs of two or more zeros are compressed, and the strict comparison
  // keeps the first of equal runs.
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    if (host.ipv6[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && host.ipv6[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore_zero = false;
  for (std::size_t i = 0; i < 8; ++i) {
    // Skips the rest of the compressed zero run; the first non-zero piece ends the skipping.
    if (ignore_zero && host.ipv6[i] == 0) continue;
    ignore_zero = false;
    if (compress == i) {
      // Inside the address the previous piece already wrote ':', so one more makes "::": [1, 0, 0,
      // 0, 0, 0, 0, 2] gives "[1::2]", and [1, 0, 0, 0, 0, 0, 0, 0] gives "[1::]".
      out += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    std::string piece;
    // Lower-case hex with no leading zeros; a zero piece still writes "0".
    for (unsigned v = host.ipv6[i]; piece.empty() || v != 0; v >>= 4)
      piece.insert(0, 1, kHex[v & 0xf]);
    out += piece;
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

std::string serialize_origin(const ParsedUrl& url) {
  // Gives scheme "://" host, followed by ":" and the port only when one is set and not the
  // scheme's default.
  std::string out = url.scheme + "://" + serialize_host(url.host);
  // Appended: GCC 12 at -O3 warns falsely (-Wrestrict) on `":" + std::to_string(port)`.
  if (url.port && *url.port != default_port(url.scheme))
    out.append(":").append(std::to_string(*url.port));
  return out;
}

}  // namespace tovrel::config
