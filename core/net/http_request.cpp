/*
 * Small helpers for building requests: method names, the RFC 9110 token and field-value checks,
 * and the set of credential header names, matched ignoring case.
 */
#include "core/net/http_request.hpp"

#include <algorithm>

namespace tovrel::net {

std::string_view method_name(HttpMethod m) {
  switch (m) {
    case HttpMethod::Get:
      return "GET";
    case HttpMethod::Post:
      return "POST";
    case HttpMethod::Put:
      return "PUT";
    case HttpMethod::Delete:
      return "DELETE";
  }
  // Reached only for a value outside the enum's four members.
  return "GET";
}

bool is_valid_header_name(std::string_view name) {
  if (name.empty()) {
    return false;
  }
  static constexpr std::string_view kTokenPunct = "!#$%&'*+-.^_`|~";
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kTokenPunct.find(c) != std::string_view::npos;
  });
}

bool is_valid_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    // The cast lets bytes 0x80-0xFF pass instead of comparing as negative. An empty value is
    // valid.
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7F);
  });
}

bool is_credential_header(std::string_view name) {
  // Goes through header_name_equals, so "cookie" and "AUTHORIZATION" also count.
  return header_name_equals(name, "Authorization") ||
         header_name_equals(name, "Proxy-Authorization") || header_name_equals(name, "Cookie");
}

}  // namespace tovrel::net
