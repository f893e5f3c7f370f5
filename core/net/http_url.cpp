#include "core/net/http_url.hpp"

#include <curl/curl.h>

#include <charconv>
#include <memory>

#include "core/config/origin_parser.hpp"

namespace tovrel::net {

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

std::string lower_ascii(std::string s) {
  for (auto& c : s) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return s;
}

// Reads one part; absent parts give an empty text.
std::string get_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, flags) != CURLUE_OK || out == nullptr) {
    return {};
  }
  std::string s(out);
  curl_free(out);
  return s;
}

std::uint16_t port_of(const config::ParsedUrl& url) {
  return url.port.value_or(url.scheme == "http" ? 80 : 443);
}

// `u` holds curl's reading of `url`: the one the request is sent by.
std::expected<HttpUrl, std::string> take_apart(CURLU* u, std::string url) {
  const std::string scheme = lower_ascii(get_part(u, CURLUPART_SCHEME));
  if (scheme != "http" && scheme != "https") {
    return std::unexpected("unsupported URL scheme: " + scheme);
  }
  const std::string host = get_part(u, CURLUPART_HOST);
  if (host.empty()) {
    return std::unexpected(std::string("invalid URL: no host"));
  }
  const std::string port = get_part(u, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  unsigned port_value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), port_value);
  if (ec != std::errc() || end != port.data() + port.size() || port_value > 65535) {
    return std::unexpected(std::string("invalid URL: bad port"));
  }

  // The origin is the authoritative parser's. Curl's host goes through the same parser, so
  // that spellings of one host (letter case, IDN, IPv4 and IPv6 forms) compare equal; anything
  // else means the two read another host out of the same text (for instance
  // "http://a.example\@b.example/": a.example to one, b.example to the other).
  auto origin = config::parse_special_url(url);
  if (!origin) {
    return std::unexpected("invalid URL: " + origin.error());
  }
  auto curl_origin = config::parse_special_url(scheme + "://" + host + "/");
  if (!curl_origin || curl_origin->scheme != origin->scheme ||
      config::serialize_host(curl_origin->host) != config::serialize_host(origin->host) ||
      port_value != port_of(*origin)) {
    return std::unexpected(std::string("invalid URL: ambiguous host"));
  }

  HttpUrl out;
  out.scheme = origin->scheme;
  out.host = config::serialize_host(origin->host);
  out.port = port_of(*origin);
  out.query = get_part(u, CURLUPART_QUERY);
  out.url = std::move(url);
  return out;
}

std::string url_error(CURLUcode rc) {
  return std::string("invalid URL: ") + curl_url_strerror(rc);
}

}  // namespace

std::expected<HttpUrl, std::string> parse_http_url(std::string_view url) {
  UrlHandle u(curl_url());
  if (!u) {
    return std::unexpected(std::string("out of memory"));
  }
  const std::string text(url);
  if (text.find('\0') != std::string::npos) {
    return std::unexpected(url_error(CURLUE_MALFORMED_INPUT));
  }
  if (const CURLUcode rc =
          curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    return std::unexpected(url_error(rc));
  }
  return take_apart(u.get(), text);
}

std::expected<HttpUrl, std::string> resolve_http_url(std::string_view base,
                                                     std::string_view location) {
  UrlHandle u(curl_url());
  if (!u) {
    return std::unexpected(std::string("out of memory"));
  }
  const std::string base_text(base);
  if (const CURLUcode rc =
          curl_url_set(u.get(), CURLUPART_URL, base_text.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    return std::unexpected(url_error(rc));
  }
  const std::string loc(location);
  if (loc.find('\0') != std::string::npos) {
    return std::unexpected(url_error(CURLUE_MALFORMED_INPUT));
  }
  // The same leniency the library applies when it follows a redirect itself.
  if (const CURLUcode rc =
          curl_url_set(u.get(), CURLUPART_URL, loc.c_str(),
                       CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE | CURLU_ALLOW_SPACE);
      rc != CURLUE_OK) {
    return std::unexpected(url_error(rc));
  }
  std::string resolved = get_part(u.get(), CURLUPART_URL);
  if (resolved.empty()) {
    return std::unexpected(std::string("invalid URL: cannot resolve the redirect location"));
  }
  return take_apart(u.get(), std::move(resolved));
}

}  // namespace tovrel::net
