#pragma once
// Proxies taken from the environment variables HTTP_PROXY, HTTPS_PROXY, ALL_PROXY and NO_PROXY.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tovrel::net {

struct ProxyEnvironment {
  std::string http;      // proxy for http URLs; empty for none
  std::string https;     // proxy for https URLs; empty for none
  std::string no_proxy;  // hosts reached directly, as written (the transfer library matches it)

  using Lookup = std::function<std::optional<std::string>(std::string_view name)>;

  // Each name is looked up in upper case first, then in lower case; a blank value counts as
  // unset. ALL_PROXY stands in for a missing scheme proxy. HTTP_PROXY is ignored when the process
  // runs as a CGI script (REQUEST_METHOD is set), where a request header "Proxy:" would arrive as
  // that variable.
  static ProxyEnvironment from(const Lookup& lookup);
  static ProxyEnvironment from_environment();
};

// The proxy for a request to this scheme and host, or empty for a direct connection. This
// computer is always reached directly.
std::string proxy_for(const ProxyEnvironment& env, std::string_view scheme, std::string_view host);

}  // namespace tovrel::net
