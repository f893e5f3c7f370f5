#pragma once
// URL parsing for the two special schemes, http and https, as far as an origin check needs it:
// scheme, user info, host (domain, IPv4 or IPv6), port, and whether a path, query or fragment is
// present. It follows the browser URL parsing rules, so an address means here what it means in a
// browser; only user info, path, query and fragment are kept as written (not percent-encoded),
// because nothing here serializes them.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrel::config {

struct UrlHost {
  enum class Kind : std::uint8_t { Domain, Ipv4, Ipv6 };

  Kind kind = Kind::Domain;
  std::string domain;                   // Domain: ASCII form, lower case
  std::uint32_t ipv4 = 0;               // Ipv4
  std::array<std::uint16_t, 8> ipv6{};  // Ipv6, most significant piece first
};

struct ParsedUrl {
  std::string scheme;  // "http" or "https"
  std::string username;
  std::string password;
  UrlHost host;
  std::optional<std::uint16_t> port;  // absent when not written or equal to the scheme's default
  std::vector<std::string> path;      // segments after "." and ".." removal; {""} is "/"
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

// Parses an absolute http or https URL. The error is a short description such as
// "invalid port number".
std::expected<ParsedUrl, std::string> parse_special_url(std::string_view input);

// "example.com", "127.0.0.1", "[::1]".
std::string serialize_host(const UrlHost& host);

// scheme "://" host, then ":" port when the port is not the scheme's default.
std::string serialize_origin(const ParsedUrl& url);

}  // namespace tovrel::config
