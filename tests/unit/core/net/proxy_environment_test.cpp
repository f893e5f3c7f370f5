/*
 * Checks how ProxyEnvironment reads proxy variables and how proxy_for picks a proxy for each
 * scheme and host. The helper `from` lets each case say exactly which variables exist.
 */
#include "core/net/proxy_environment.hpp"

#include <gtest/gtest.h>

#include <map>

namespace tovrel::net {
namespace {

// The map is captured by value, and a name missing from it reads as nullopt rather than as an
// empty value.
ProxyEnvironment from(std::map<std::string, std::string> vars) {
  return ProxyEnvironment::from([vars](std::string_view name) -> std::optional<std::string> {
    const auto it = vars.find(std::string(name));
    return it == vars.end() ? std::nullopt : std::optional(it->second);
  });
}

TEST(ProxyEnvironment, ReadsEitherCaseWithUpperCaseFirst) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::string http, https, no_proxy;
  };
  // Upper case wins when both cases are set, and values are trimmed. A blank upper-case value
  // falls through to lower case, and ALL_PROXY fills only the schemes left empty. When
  // REQUEST_METHOD is present, HTTP_PROXY is ignored.
  const std::vector<Case> cases = {
      {{}, "", "", ""},
      {{{"HTTP_PROXY", "http://up:1"}, {"http_proxy", "http://low:1"}}, "http://up:1", "", ""},
      {{{"http_proxy", "http://low:1"}}, "http://low:1", "", ""},
      {{{"https_proxy", " http://s:2 "}}, "", "http://s:2", ""},
      {{{"ALL_PROXY", "socks5://all:3"}, {"HTTPS_PROXY", "http://s:2"}},
       "socks5://all:3",
       "http://s:2",
       ""},
      {{{"all_proxy", "http://all:3"}}, "http://all:3", "http://all:3", ""},
      {{{"HTTP_PROXY", "  "}, {"http_proxy", "http://low:1"}}, "http://low:1", "", ""},
      {{{"NO_PROXY", "a.example"}, {"no_proxy", "b.example"}}, "", "", "a.example"},
      {{{"no_proxy", "*"}}, "", "", "*"},
      // Under CGI a request header "Proxy:" arrives as HTTP_PROXY; only the lower case counts.
      {{{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", "http://evil:1"}}, "", "", ""},
      {{{"REQUEST_METHOD", "GET"}, {"http_proxy", "http://low:1"}}, "http://low:1", "", ""},
  };
  for (const auto& c : cases) {
    const auto env = from(c.vars);
    EXPECT_EQ(env.http, c.http);
    EXPECT_EQ(env.https, c.https);
    EXPECT_EQ(env.no_proxy, c.no_proxy);
  }
}

// Loopback hosts get an empty string, meaning a direct connection, even though no_proxy is empty.
TEST(ProxyEnvironment, ThisComputerIsAlwaysReachedDirectly) {
  const ProxyEnvironment env{"http://p:1", "http://s:2", ""};
  EXPECT_EQ(proxy_for(env, "http", "api.example"), "http://p:1");
  EXPECT_EQ(proxy_for(env, "https", "api.example"), "http://s:2");
  EXPECT_EQ(proxy_for(env, "http", "localhost"), "");
  EXPECT_EQ(proxy_for(env, "https", "127.0.0.1"), "");
  EXPECT_EQ(proxy_for(env, "http", "[::1]"), "");
}

}  // namespace
}  // namespace tovrel::net
