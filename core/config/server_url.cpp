#include "core/config/server_url.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/base/unicode.hpp"
#include "core/config/origin_parser.hpp"

namespace tovrel::config {
namespace {

bool starts_with_ignoring_case(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() &&
         std::ranges::equal(s.substr(0, prefix.size()), prefix, [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
         });
}

bool is_this_computer(const UrlHost& host) {
  switch (host.kind) {
    case UrlHost::Kind::Domain:
      return host.domain == "localhost";  // the parser has lower-cased it
    case UrlHost::Kind::Ipv4:
      return (host.ipv4 >> 24) == 127;
    case UrlHost::Kind::Ipv6:
      // ::1 only: an IPv4-mapped loopback is deliberately not this computer.
      return host.ipv6 == std::array<std::uint16_t, 8>{0, 0, 0, 0, 0, 0, 0, 1};
  }
  return false;
}

std::unexpected<std::string> refuse(std::string text) {
  return std::unexpected<std::string>(std::move(text));
}

}  // namespace

std::expected<std::string, std::string> validate_server_url(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) return std::string(kPublicOrigin);

  std::string candidate(trimmed);
  if (!starts_with_ignoring_case(trimmed, "http://") &&
      !starts_with_ignoring_case(trimmed, "https://")) {
    candidate = "https://" + candidate;
  }

  auto url = parse_special_url(candidate);
  if (!url) return refuse("invalid server URL: " + url.error());

  // The parser already refuses an empty host; checked again so no origin without one slips out.
  const bool has_host = url->host.kind != UrlHost::Kind::Domain || !url->host.domain.empty();
  if (url->scheme == "http") {
    if (!has_host || !is_this_computer(url->host)) {
      return refuse("server URLs require HTTPS outside this computer");
    }
  } else if (!has_host) {
    return refuse("server URL must include a host");
  }

  // The parser drops an empty user part ("https://@host"), so the written authority is checked
  // too; it runs up to the first "/", so an "@" in a query right after the host counts.
  std::string_view after_scheme = std::string_view(candidate).substr(candidate.find("://") + 3);
  std::string_view authority = after_scheme.substr(0, after_scheme.find('/'));
  if (authority.find('@') != std::string_view::npos || !url->username.empty() ||
      !url->password.empty()) {
    return refuse("server URL cannot include credentials");
  }

  if (url->path != std::vector<std::string>{""} || url->query || url->fragment) {
    return refuse("server URL must be a root origin");
  }
  return serialize_origin(*url);
}

}  // namespace tovrel::config
