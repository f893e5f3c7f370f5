#pragma once
// An http or https URL taken apart for a request. Its origin (scheme, host, port) is the one the
// server address rules read (config/origin_parser.hpp, which is authoritative for every origin);
// the transfer library parses the URL once more to send it, and a URL that it reads with another
// origin is refused, so the two never disagree about where a request goes.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tovrel::net {

struct HttpUrl {
  std::string url;         // absolute, as given (or as resolved from a redirect)
  std::string scheme;      // "http" or "https"
  std::string host;        // serialized as in an origin: ASCII, lower case, IPv6 in brackets
  std::uint16_t port = 0;  // the scheme's default when none is written
  std::string query;       // without the "?"; empty when there is none

  bool same_origin(const HttpUrl& other) const {
    return scheme == other.scheme && host == other.host && port == other.port;
  }
};

// Parses an absolute URL. Errors are short texts that never repeat the URL, e.g.
// "invalid URL: Port number was not a decimal number between 0 and 65535",
// "unsupported URL scheme: ftp" or "invalid URL: ambiguous host".
std::expected<HttpUrl, std::string> parse_http_url(std::string_view url);

// Resolves a Location value against the URL it answered, then parses the result.
std::expected<HttpUrl, std::string> resolve_http_url(std::string_view base,
                                                     std::string_view location);

}  // namespace tovrel::net
