/*
 * Tests plan_redirect and the URL helpers it relies on. Given the current URL, method, status and
 * Location value, plan_redirect either returns a plan (target, next method, whether the body is
 * dropped, whether the origin changes) or a refusal text. The `url` helper turns a failed parse
 * into a test failure and an empty HttpUrl, so the loops keep running.
 */
#include "core/net/redirect_policy.hpp"

#include <gtest/gtest.h>

#include "core/net/local_host.hpp"

namespace tovrel::net {
namespace {

HttpUrl url(std::string_view text) {
  auto u = parse_http_url(text);
  EXPECT_TRUE(u) << text;
  return u ? *u : HttpUrl{};
}

TEST(RedirectPolicy, HttpsNeverStepsDownToPlainHttpOutsideThisComputer) {
  struct Case {
    std::string from;
    std::string location;
    std::optional<std::string> refusal;  // nullopt: followed
  };
  const std::vector<Case> cases = {
      {"https://a.example/x", "http://b.example/y", "redirect refused: from https to plain http"},
      {"https://a.example/x", "http://a.example/y", "redirect refused: from https to plain http"},
      {"https://a.example/x", "//b.example/y", std::nullopt},  // keeps https
      {"https://a.example/x", "http://localhost:8080/y", std::nullopt},
      {"https://a.example/x", "http://127.9.0.1/y", std::nullopt},
      {"https://a.example/x", "http://[::1]:9/y", std::nullopt},
      {"https://a.example/x", "http://localhost.example/y",
       "redirect refused: from https to plain http"},
      {"http://a.example/x", "https://b.example/y", std::nullopt},
      {"http://a.example/x", "ftp://a.example/y", "redirect refused: unsupported URL scheme: ftp"},
      {"http://a.example/x", "file:///etc/passwd",
       "redirect refused: unsupported URL scheme: file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.location);
    // Every case uses GET and 302, so only the location's scheme and host decide the outcome.
    auto plan = plan_redirect(url(c.from), HttpMethod::Get, 302, c.location);
    if (c.refusal) {
      ASSERT_FALSE(plan);
      EXPECT_EQ(plan.error(), *c.refusal);
    } else {
      EXPECT_TRUE(plan) << plan.error();
    }
  }
}

TEST(RedirectPolicy, CrossOriginAndMethodRules) {
  struct Case {
    std::string from;
    std::string location;
    HttpMethod method;
    long status;
    bool cross_origin;
    HttpMethod next_method;
    bool drop_body;
  };
  const std::string api = "https://api.example/x";
  // Origin compares scheme, host (ignoring case) and port with the default filled in, so
  // API.example:443 matches but :8443 or a change from http to https does not. Here 303 turns PUT
  // into GET, 301 and 302 turn POST into GET and drop the body, and 302 keeps PUT while 307 and
  // 308 keep the method and body.
  const std::vector<Case> cases = {
      {api, "/other?q=1", HttpMethod::Put, 307, false, HttpMethod::Put, false},
      {api, "https://API.example:443/y", HttpMethod::Get, 301, false, HttpMethod::Get, false},
      {api, "https://api.example:8443/y", HttpMethod::Get, 301, true, HttpMethod::Get, false},
      {api, "https://cdn.example/y", HttpMethod::Get, 302, true, HttpMethod::Get, false},
      {"http://api.example/x", "https://api.example/y", HttpMethod::Get, 308, true, HttpMethod::Get,
       false},
      {api, "/y", HttpMethod::Post, 302, false, HttpMethod::Get, true},
      {api, "/y", HttpMethod::Post, 301, false, HttpMethod::Get, true},
      {api, "/y", HttpMethod::Put, 303, false, HttpMethod::Get, true},
      {api, "/y", HttpMethod::Put, 302, false, HttpMethod::Put, false},
      {api, "/y", HttpMethod::Post, 308, false, HttpMethod::Post, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.location + " " + std::to_string(c.status));
    auto plan = plan_redirect(url(c.from), c.method, c.status, c.location);
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(plan->cross_origin, c.cross_origin);
    EXPECT_EQ(plan->method, c.next_method);
    EXPECT_EQ(plan->drop_body, c.drop_body);
  }
  auto relative = plan_redirect(url(api), HttpMethod::Get, 302, "../z?sig=1");
  ASSERT_TRUE(relative);
  EXPECT_EQ(relative->target.url, "https://api.example/z?sig=1");
}

TEST(LocalHost, OnlyNamesThatAlwaysMeanThisComputer) {
  // Accepted: localhost in any case with at most one trailing dot, any 127.x.x.x address, and ::1
  // with or without brackets, including the bracketed IPv4-mapped loopback form.
  for (const char* host : {"localhost", "LocalHost", "localhost.", "127.0.0.1", "127.255.0.9",
                           "::1", "[::1]", "[::ffff:127.0.0.1]"}) {
    EXPECT_TRUE(is_local_host(host)) << host;
  }
  // Refused: names that merely contain localhost, addresses outside 127/8, unspecified addresses,
  // an empty host and a doubled trailing dot.
  for (const char* host : {"localhost.example", "mylocalhost", "128.0.0.1", "10.0.0.1", "0.0.0.0",
                           "::2", "[::]", "127.0.0.1.example", "", "localhost.."}) {
    EXPECT_FALSE(is_local_host(host)) << host;
  }
}

TEST(HttpUrl, ParsesOnlyAbsoluteHttpUrls) {
  // The scheme and host come out lower-cased, the port is filled in from the scheme, and the query
  // is kept exactly as written.
  auto u = parse_http_url("HTTPS://Bucket.Example/k?X-Amz-Signature=s");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->host, "bucket.example");
  EXPECT_EQ(u->port, 443);
  EXPECT_EQ(u->query, "X-Amz-Signature=s");
  EXPECT_EQ(parse_http_url("ftp://x/").error(), "unsupported URL scheme: ftp");
  EXPECT_FALSE(parse_http_url("/relative"));
  // The explicit length keeps the NUL byte, so the whole text reaches the parser and must be
  // refused rather than cut short.
  EXPECT_FALSE(parse_http_url(std::string_view("http://a\0b/", 11)));
}

}  // namespace
}  // namespace tovrel::net
