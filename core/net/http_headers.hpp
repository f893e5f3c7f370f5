#pragma once
// Header fields of a request or a response, in the order they were written.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrel::net {

struct HttpHeader {
  std::string name;
  std::string value;
};

class HttpHeaders {
 public:
  HttpHeaders() = default;
  explicit HttpHeaders(std::vector<HttpHeader> fields) : fields_(std::move(fields)) {}

  void add(std::string name, std::string value);
  // Appends to the value of the last field (an obsolete folded continuation line).
  void extend_last(std::string_view more);
  void clear() { fields_.clear(); }

  // The first field of that name, ignoring ASCII case.
  std::optional<std::string_view> get(std::string_view name) const;
  std::vector<std::string_view> get_all(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }

  const std::vector<HttpHeader>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<HttpHeader> fields_;
};

bool header_name_equals(std::string_view a, std::string_view b);

}  // namespace tovrel::net
