/*
 * Keeps header fields in a vector in arrival order. Lookups compare names ignoring ASCII case
 * only. Duplicate names are kept: get returns the first match and get_all returns every match in
 * order.
 */
#include "core/net/http_headers.hpp"

#include <algorithm>

namespace tovrel::net {

namespace {
char lower(char c) {
  // ASCII only, with no locale. Bytes outside A-Z, including non-ASCII ones, must match exactly.
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
}  // namespace

bool header_name_equals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

void HttpHeaders::add(std::string name, std::string value) {
  fields_.push_back(HttpHeader{std::move(name), std::move(value)});
}

// With no field yet, the continuation is dropped. One space joins two non-empty parts, so "a"
// extended by "b" becomes "a b".
void HttpHeaders::extend_last(std::string_view more) {
  if (fields_.empty()) {
    return;
  }
  auto& v = fields_.back().value;
  if (!v.empty() && !more.empty()) {
    v.push_back(' ');
  }
  v.append(more);
}

std::optional<std::string_view> HttpHeaders::get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (header_name_equals(f.name, name)) {
      return std::string_view(f.value);
    }
  }
  return std::nullopt;
}

// The views point into fields_ and become invalid after add or clear.
std::vector<std::string_view> HttpHeaders::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_) {
    if (header_name_equals(f.name, name)) {
      out.emplace_back(f.value);
    }
  }
  return out;
}

}  // namespace tovrel::net
