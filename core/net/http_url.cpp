#include "core/net/http_url.hpp"

#include <curl/curl.h>

#include <charconv>
#include <memory>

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

std::expected<HttpUrl, std::string> take_apart(CURLU* u, std::string url) {
  HttpUrl out;
  out.scheme = lower_ascii(get_part(u, CURLUPART_SCHEME));
  if (out.scheme != "http" && out.scheme != "https") {
    return std::unexpected("unsupported URL scheme: " + out.scheme);
  }
  out.host = lower_ascii(get_part(u, CURLUPART_HOST));
  if (out.host.empty()) {
    return std::unexpected(std::string("invalid URL: no host"));
  }
  const std::string port = get_part(u, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return std::unexpected(std::string("invalid URL: bad port"));
  }
  out.port = static_cast<std::uint16_t>(value);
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
