#include "core/config/server_url.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tovrel::config {
namespace {

constexpr std::string_view kHttpsOnly = "server URLs require HTTPS outside this computer";
constexpr std::string_view kCredentials = "server URL cannot include credentials";
constexpr std::string_view kNotRoot = "server URL must be a root origin";

struct Case {
  std::string_view input;
  std::string_view accepted;  // empty when refused
  std::string_view refusal;   // empty when accepted
};

Case ok(std::string_view in, std::string_view out) {
  return {in, out, {}};
}
Case no(std::string_view in, std::string_view why) {
  return {in, {}, why};
}

void check(const Case& c) {
  SCOPED_TRACE(testing::Message() << "input [" << c.input << "]");
  auto got = validate_server_url(c.input);
  if (c.refusal.empty()) {
    ASSERT_TRUE(got.has_value()) << "refused: " << got.error();
    EXPECT_EQ(*got, c.accepted);
  } else {
    ASSERT_FALSE(got.has_value()) << "accepted: " << *got;
    EXPECT_EQ(got.error(), c.refusal);
  }
}

TEST(ServerUrl, BlankInputIsThePublicOrigin) {
  for (std::string_view in : {"", "   ", " \t\r\n\v\f", "\u00a0\u3000\u2003\u2028\u0085"}) {
    check(ok(in, kPublicOrigin));
  }
  EXPECT_TRUE(kPublicOrigin.starts_with("https://"));
  EXPECT_FALSE(kPublicOrigin.ends_with("/"));
}

TEST(ServerUrl, NormalisesLooseAddresses) {
  for (const Case& c : {
           ok("example.com", "https://example.com"),
           ok("HTTPS://example.com", "https://example.com"),
           ok("hTtPs://example.com", "https://example.com"),
           ok("  https://example.com \n", "https://example.com"),
           ok("\u00a0\u2003https://example.com\u3000", "https://example.com"),
           ok("https://Example.COM", "https://example.com"),
           ok("https://example.com/", "https://example.com"),
           ok("https://example.com:443", "https://example.com"),
           ok("https://example.com:0443/", "https://example.com"),
           ok("https://example.com:", "https://example.com"),
           ok("https://example.com:8443/", "https://example.com:8443"),
           ok("example.com:80", "https://example.com:80"),
           ok("localhost:8080", "https://localhost:8080"),
           ok("LocalHost", "https://localhost"),
           ok("https:///example.com", "https://example.com"),
           ok("https://\\example.com\\", "https://example.com"),
           ok("https://exa\tmp\nle.com", "https://example.com"),
           ok("https://example.com\x01", "https://example.com"),
           ok("https://example.com/.", "https://example.com"),
           ok("https://ex%41mple.com", "https://example.com"),
       }) {
    check(c);
  }
}

TEST(ServerUrl, PlainHttpOnlyForThisComputer) {
  for (const Case& c : {
           ok("http://localhost", "http://localhost"),
           ok("HTTP://LOCALHOST:3000/", "http://localhost:3000"),
           ok("http://localhost:80", "http://localhost"),
           ok("http://127.0.0.1:8080", "http://127.0.0.1:8080"),
           ok("http://127.255.0.9", "http://127.255.0.9"),
           ok("http://[::1]", "http://[::1]"),
           ok("http://[::1]:8080/", "http://[::1]:8080"),
           ok("http://[0:0:0:0:0:0:0:1]:80", "http://[::1]"),
           no("http://192.168.1.10", kHttpsOnly),
           no("http://128.0.0.1", kHttpsOnly),
           no("http://example.com", kHttpsOnly),
           no("http://localhost.localdomain", kHttpsOnly),
           no("http://localhost.", kHttpsOnly),
           no("http://127.0.0.1.example", kHttpsOnly),
           no("http://[::ffff:127.0.0.1]", kHttpsOnly),
           no("http://[::2]", kHttpsOnly),
       }) {
    check(c);
  }
}

TEST(ServerUrl, RefusesCredentialsAndAnythingBeyondTheOrigin) {
  for (const Case& c : {
           no("https://user@example.com", kCredentials),
           no("https://user:secret@example.com", kCredentials),
           no("https://:secret@example.com", kCredentials),
           no("https://@example.com", kCredentials),
           no("@example.com", kCredentials),
           no("http://user@localhost", kCredentials),
           no("https://example.com?x=@y", kCredentials),
           no("https://example.com#@y", kCredentials),
           no("https://example.com/?x=@y", kNotRoot),
           no("https://example.com/path", kNotRoot),
           no("https://example.com//", kNotRoot),
           no("https://example.com\\path", kNotRoot),
           no("https://example.com?", kNotRoot),
           no("https://example.com/?q=1", kNotRoot),
           no("https://example.com#", kNotRoot),
           no("https://example.com#top", kNotRoot),
           // Without "//" after the scheme these become "https://" + text: host "https" or
           // "ftp" followed by a path.
           no("https:\\\\example.com", kNotRoot),
           no("ftp://example.com", kNotRoot),
       }) {
    check(c);
  }
}

TEST(ServerUrl, RefusalsComeInOrder) {
  for (const Case& c : {
           no("http://user@192.168.1.10/path", kHttpsOnly),
           no("https://user@example.com/path", kCredentials),
           no("https://example.com:99999/path", "invalid server URL: invalid port number"),
       }) {
    check(c);
  }
}

TEST(ServerUrl, UnparsableAddresses) {
  for (const Case& c : {
           no("https://", "invalid server URL: empty host"),
           no("HTTP://", "invalid server URL: empty host"),
           no("https://user@", "invalid server URL: empty host"),
           no("https://:443", "invalid server URL: empty host"),
           no("exa mple.com", "invalid server URL: invalid domain character"),
           no("https://exa%20mple.com", "invalid server URL: invalid domain character"),
           no("https://ex%00ample.com", "invalid server URL: invalid domain character"),
           no("https://ex%ample.com", "invalid server URL: invalid domain character"),
           no("https://ex<ample.com", "invalid server URL: invalid domain character"),
           no("https://exa\u00a0mple.com", "invalid server URL: invalid domain character"),
           no("https://example.com:65536", "invalid server URL: invalid port number"),
           no("https://example.com:99999999999999999999",
              "invalid server URL: invalid port number"),
           no("https://example.com:8a", "invalid server URL: invalid port number"),
           no("https://example.com:-1", "invalid server URL: invalid port number"),
           no("https://example.com:1:2", "invalid server URL: invalid port number"),
           no("https://256.0.0.1", "invalid server URL: invalid IPv4 address"),
           no("https://1.2.3.4.5", "invalid server URL: invalid IPv4 address"),
           no("https://1.2.3.256", "invalid server URL: invalid IPv4 address"),
           no("https://4294967296", "invalid server URL: invalid IPv4 address"),
           no("https://0x100000000", "invalid server URL: invalid IPv4 address"),
           no("https://1..2", "invalid server URL: invalid IPv4 address"),
           no("https://example.09", "invalid server URL: invalid IPv4 address"),
           no("https://08.1.1.1", "invalid server URL: invalid IPv4 address"),
           no("https://[::1", "invalid server URL: invalid IPv6 address"),
           no("https://[]", "invalid server URL: invalid IPv6 address"),
           no("https://[::1]x", "invalid server URL: invalid IPv6 address"),
           no("https://[::1/]", "invalid server URL: invalid IPv6 address"),
           no("https://[1:2:3:4:5:6:7:8:9]", "invalid server URL: invalid IPv6 address"),
           no("https://[1:2:3:4:5:6:7]", "invalid server URL: invalid IPv6 address"),
           no("https://[1::2::3]", "invalid server URL: invalid IPv6 address"),
           no("https://[:1]", "invalid server URL: invalid IPv6 address"),
           no("https://[1:]", "invalid server URL: invalid IPv6 address"),
           no("https://[12345::]", "invalid server URL: invalid IPv6 address"),
           no("https://[::1.2.3]", "invalid server URL: invalid IPv6 address"),
           no("https://[::1.2.3.4.5]", "invalid server URL: invalid IPv6 address"),
           no("https://[::01.2.3.4]", "invalid server URL: invalid IPv6 address"),
           no("https://[::256.2.3.4]", "invalid server URL: invalid IPv6 address"),
           no("https://[1:2:3:4:5:6:7:1.2.3.4]", "invalid server URL: invalid IPv6 address"),
           no("https://xn--zz.example", "invalid server URL: invalid international domain name"),
           no("https://b\xFF"
              "cher.example",
              "invalid server URL: invalid international domain name"),
           no("https://\xEF\xBB\xBF", "invalid server URL: empty host"),
           no("https://ex\uFF0Fample", "invalid server URL: invalid domain character"),
       }) {
    check(c);
  }
}

TEST(ServerUrl, Ipv4NumberForms) {
  for (const Case& c : {
           ok("http://0x7f.1/", "http://127.0.0.1"),
           ok("http://2130706433", "http://127.0.0.1"),
           ok("http://0177.0.0.1", "http://127.0.0.1"),
           ok("http://127.1", "http://127.0.0.1"),
           ok("http://0X7F000001", "http://127.0.0.1"),
           ok("http://127.0.0.1.", "http://127.0.0.1"),
           ok("http://127%2e0.0.1", "http://127.0.0.1"),
           ok("https://0300.0250.1.1", "https://192.168.1.1"),
           ok("https://192.168.257", "https://192.168.1.1"),
           ok("https://10.0x10000", "https://10.1.0.0"),
           ok("https://0x", "https://0.0.0.0"),
           ok("https://00", "https://0.0.0.0"),
           ok("https://4294967295", "https://255.255.255.255"),
           ok("https://1.2.3.4:8443", "https://1.2.3.4:8443"),
           no("http://0300.0250.1.1", kHttpsOnly),
       }) {
    check(c);
  }
}

TEST(ServerUrl, Ipv6Canonical) {
  for (const Case& c : {
           ok("https://[2001:DB8:0:0:0:0:2:1]", "https://[2001:db8::2:1]"),
           ok("https://[2001:db8:0:0:1:0:0:1]", "https://[2001:db8::1:0:0:1]"),
           ok("https://[2001:0:0:1:0:0:0:1]", "https://[2001:0:0:1::1]"),
           ok("https://[1:0:2:0:3:0:4:0]", "https://[1:0:2:0:3:0:4:0]"),
           ok("https://[0:0:0:0:0:0:0:0]", "https://[::]"),
           ok("https://[::]:8443", "https://[::]:8443"),
           ok("https://[2001:db8::]", "https://[2001:db8::]"),
           ok("https://[0001:0DB8::0001]", "https://[1:db8::1]"),
           ok("https://[::ffff:192.168.1.1]", "https://[::ffff:c0a8:101]"),
           ok("https://[::1.2.3.4]", "https://[::102:304]"),
           ok("https://[1:2:3:4:5:6:1.2.3.4]", "https://[1:2:3:4:5:6:102:304]"),
           ok("https://[::ffff:127.0.0.1]:443/", "https://[::ffff:7f00:1]"),
       }) {
    check(c);
  }
}

TEST(ServerUrl, InternationalNames) {
  for (const Case& c : {
           ok("bücher.example", "https://xn--bcher-kva.example"),
           ok("https://BÜCHER.Example", "https://xn--bcher-kva.example"),
           ok("https://b%C3%BCcher.example", "https://xn--bcher-kva.example"),
           ok("https://XN--BCHER-KVA.example", "https://xn--bcher-kva.example"),
           ok("https://faß.de", "https://xn--fa-hia.de"),
           ok("https://example\uFF0Ecom", "https://example.com"),
       }) {
    check(c);
  }
}

}  // namespace
}  // namespace tovrel::config
