#pragma once
// Host names that always mean this computer.

#include <string_view>

namespace tovrel::net {

// "localhost" (any case, one optional trailing dot), IPv4 127.0.0.0/8 in dotted-decimal form,
// and IPv6 ::1 or an IPv4-mapped loopback address, with or without brackets.
bool is_local_host(std::string_view host);

}  // namespace tovrel::net
