/*
 * Reads proxy settings through a lookup function, so a map can stand in for the process
 * environment. It also picks the proxy for a request by its scheme, with local hosts always
 * reached directly.
 */
#include "core/net/proxy_environment.hpp"

#include <cstdlib>

#include "core/net/local_host.hpp"

namespace tovrel::net {

namespace {

std::string trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return std::string(s);
}

std::string first_set(const ProxyEnvironment::Lookup& lookup,
                      std::initializer_list<std::string_view> names) {
  for (const auto name : names) {
    if (auto v = lookup(name)) {
      // A value of only spaces or tabs is skipped and the next name is tried. E.g. HTTP_PROXY=" "
      // falls through to http_proxy.
      if (auto t = trimmed(*v); !t.empty()) {
        return t;
      }
    }
  }
  return {};
}

}  // namespace

ProxyEnvironment ProxyEnvironment::from(const Lookup& lookup) {
  ProxyEnvironment env;
  // Only the presence of REQUEST_METHOD matters: even an empty value marks a CGI run.
  const bool cgi = lookup("REQUEST_METHOD").has_value();
  env.http =
      cgi ? first_set(lookup, {"http_proxy"}) : first_set(lookup, {"HTTP_PROXY", "http_proxy"});
  if (env.http.empty()) {
    env.http = first_set(lookup, {"ALL_PROXY", "all_proxy"});
  }
  env.https = first_set(lookup, {"HTTPS_PROXY", "https_proxy"});
  if (env.https.empty()) {
    env.https = first_set(lookup, {"ALL_PROXY", "all_proxy"});
  }
  env.no_proxy = first_set(lookup, {"NO_PROXY", "no_proxy"});
  return env;
}

ProxyEnvironment ProxyEnvironment::from_environment() {
  return from([](std::string_view name) -> std::optional<std::string> {
    const std::string key(name);
    if (const char* v = std::getenv(key.c_str())) {
      return std::string(v);
    }
    return std::nullopt;
  });
}

std::string proxy_for(const ProxyEnvironment& env, std::string_view scheme, std::string_view host) {
  if (is_local_host(host)) {
    return {};
  }
  // Any scheme other than https uses the http proxy. no_proxy is not consulted here.
  return scheme == "https" ? env.https : env.http;
}

}  // namespace tovrel::net
