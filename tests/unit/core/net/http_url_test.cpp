#include "core/net/http_url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/origin_parser.hpp"
#include "core/config/server_url.hpp"

namespace tovrel::net {
namespace {

constexpr std::string_view kHttpsOnly = "server URLs require HTTPS outside this computer";
constexpr std::string_view kCredentials = "server URL cannot include credentials";
constexpr std::string_view kNotRoot = "server URL must be a root origin";

std::string origin_of(const HttpUrl& url) {
  const std::uint16_t default_port = url.scheme == "http" ? 80 : 443;
  // Built by appending: GCC 12 at -O3 reports a false -Wrestrict overlap for a literal put
  // before a temporary string.
  std::string origin = url.scheme + "://" + url.host;
  if (url.port != default_port) {
    origin += ':';
    origin += std::to_string(url.port);
  }
  return origin;
}

// One address through both readers of a URL: the server address rules (validate_server_url,
// whose parser is the authority on origins) and the request URL (parse_http_url, which curl
// sends). They may refuse an address for different reasons, but never accept it with two
// different origins.
struct Case {
  std::string address;
  std::optional<std::string> request_origin;  // parse_http_url's; nullopt when it refuses
  std::string server;                         // validate_server_url's origin or refusal text
};

TEST(OneUrlParser, BothReadersGiveOneOriginForEveryAddress) {
  const std::vector<Case> cases = {
      // Spellings of one origin.
      {"https://Example.COM:443/", "https://example.com", "https://example.com"},
      {"HTTPS://Bucket.Example/k?X-Amz-Signature=s", "https://bucket.example",
       std::string(kNotRoot)},
      {"https://h.example:8443", "https://h.example:8443", "https://h.example:8443"},
      {"https://h.example:0443/", "https://h.example", "https://h.example"},
      {"https://h.example:/", "https://h.example", "https://h.example"},
      {"https://h.example:65535/", "https://h.example:65535", "https://h.example:65535"},
      {"https:///h.example/", "https://h.example", "https://h.example"},
      {"https://%65xample.com/", "https://example.com", "https://example.com"},
      {"https://example.com./", "https://example.com.", "https://example.com."},
      {"https://h_x.example/", "https://h_x.example", "https://h_x.example"},
      {"https://bücher.example/", "https://xn--bcher-kva.example", "https://xn--bcher-kva.example"},
      {"https://xn--bcher-kva.example/", "https://xn--bcher-kva.example",
       "https://xn--bcher-kva.example"},
      // This computer, and IP addresses in their many forms.
      {"http://localhost:8080/", "http://localhost:8080", "http://localhost:8080"},
      {"http://LocalHost/", "http://localhost", "http://localhost"},
      {"http://127.1/", "http://127.0.0.1", "http://127.0.0.1"},
      {"http://0x7f.1:8080/", "http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://2130706433/", "http://127.0.0.1", "http://127.0.0.1"},
      {"https://0300.0250.0.1/", "https://192.168.0.1", "https://192.168.0.1"},
      {"https://1.2.3/", "https://1.2.0.3", "https://1.2.0.3"},
      {"http://[::1]:9/", "http://[::1]:9", "http://[::1]:9"},
      {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]", "http://[::1]"},
      {"https://[::FFFF:127.0.0.1]/", "https://[::ffff:7f00:1]", "https://[::ffff:7f00:1]"},
      {"http://[::FFFF:127.0.0.1]/", "http://[::ffff:7f00:1]", std::string(kHttpsOnly)},
      {"http://[fe80::1%25eth0]/", std::nullopt, "invalid server URL: invalid IPv6 address"},
      {"http://192.168.1.10/", "http://192.168.1.10", std::string(kHttpsOnly)},
      // More than an origin.
      {"https://user:pw@h.example/", "https://h.example", std::string(kCredentials)},
      {"https://h.example#frag", "https://h.example", std::string(kNotRoot)},
      {"https://h.example?q", "https://h.example", std::string(kNotRoot)},
      {"https://h.example/v1/x", "https://h.example", std::string(kNotRoot)},
      // Read two ways: curl would go to b.example, a browser to a.example.
      {"http://a.example\\@b.example/", std::nullopt, std::string(kHttpsOnly)},
      {"https://a.example\\@b.example/", std::nullopt, std::string(kCredentials)},
      {"https://a@b@c.example/", std::nullopt, std::string(kCredentials)},
      {"https://h.example\\path", std::nullopt, std::string(kNotRoot)},
      // Loosely written: only the server address rules complete them.
      {"h.example", std::nullopt, "https://h.example"},
      {"localhost:8080", std::nullopt, "https://localhost:8080"},
      {" https://lead.example/", std::nullopt, "https://lead.example"},
      {"https:h.example", std::nullopt, "invalid server URL: invalid port number"},
      // Not addresses at all.
      {"https://h.example:99999/", std::nullopt, "invalid server URL: invalid port number"},
      {"https://exa mple.com/", std::nullopt, "invalid server URL: invalid domain character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("address [" + c.address + "]");
    const auto request = parse_http_url(c.address);
    if (c.request_origin) {
      ASSERT_TRUE(request) << request.error();
      EXPECT_EQ(origin_of(*request), *c.request_origin);
      // The authority's own reading of the address.
      const auto parsed = config::parse_special_url(c.address);
      ASSERT_TRUE(parsed) << parsed.error();
      EXPECT_EQ(config::serialize_origin(*parsed), *c.request_origin);
    } else {
      EXPECT_FALSE(request) << origin_of(*request);
    }

    const auto server = config::validate_server_url(c.address);
    EXPECT_EQ(server ? *server : server.error(), c.server);
    if (!server) {
      continue;
    }
    if (request) {
      EXPECT_EQ(origin_of(*request), *server);
    }
    // A request to the accepted server goes to that very origin.
    for (const std::string& url : {*server, *server + "/", *server + "/api/v1/me?x=1"}) {
      SCOPED_TRACE(url);
      const auto to_server = parse_http_url(url);
      ASSERT_TRUE(to_server) << to_server.error();
      EXPECT_EQ(origin_of(*to_server), *server);
    }
  }
}

TEST(OneUrlParser, AnAddressCurlReadsWithAnotherHostIsRefused) {
  EXPECT_EQ(parse_http_url("http://a.example\\@b.example/").error(), "invalid URL: ambiguous host");
  // Through a redirect too: the location is resolved, then read by both.
  EXPECT_EQ(resolve_http_url("http://a.example/x", "http://a.example\\@b.example/").error(),
            "invalid URL: ambiguous host");
  const auto idn = resolve_http_url("https://a.example/x", "https://bücher.example/y");
  ASSERT_TRUE(idn) << idn.error();
  EXPECT_EQ(idn->host, "xn--bcher-kva.example");
}

}  // namespace
}  // namespace tovrel::net
