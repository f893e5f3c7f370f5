/*
 * Decides whether a host string names this computer. One trailing dot is dropped, then the host is
 * compared to localhost ignoring case, and otherwise it is parsed as an IPv4 or IPv6 literal whose
 * loopback range is checked.
 */
#include "core/net/local_host.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <string>

#include "core/net/http_headers.hpp"

namespace tovrel::net {

bool is_local_host(std::string_view host) {
  // One trailing dot goes, so "localhost." matches. Two dots stay, so "localhost.." fails.
  if (host.ends_with('.') && !host.ends_with("..")) {
    host.remove_suffix(1);
  }
  if (header_name_equals(host, "localhost")) {
    return true;
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const std::string text(host);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    if (std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0) {
      return true;
    }
    static constexpr std::array<unsigned char, 12> kMapped = {0, 0, 0, 0, 0,    0,
                                                              0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(v6.s6_addr, kMapped.data(), kMapped.size()) == 0 && v6.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace tovrel::net
