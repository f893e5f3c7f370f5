#include "core/api/resource_id.hpp"

#include <curl/curl.h>

#include <climits>
#include <memory>

namespace tovrel::api {

namespace {

CoreError invalid_resource_id() {
  return CoreError::other("Invalid resource id.");
}

bool is_id_byte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

}  // namespace

VoidResult check_resource_id(std::string_view id) {
  if (id.empty() || id.size() > 128) {
    return fail(invalid_resource_id());
  }
  for (const char c : id) {
    if (!is_id_byte(static_cast<unsigned char>(c))) {
      return fail(invalid_resource_id());
    }
  }
  return {};
}

Result<std::string> encode_path_segment(std::string_view id) {
  // "." and ".." would be read as steps through the path rather than as a name.
  if (id.empty() || id == "." || id == ".." || id.size() > static_cast<std::size_t>(INT_MAX)) {
    return fail(invalid_resource_id());
  }
  // The handle argument is unused by curl's escaper.
  const std::unique_ptr<char, decltype(&curl_free)> escaped(
      curl_easy_escape(nullptr, id.data(), static_cast<int>(id.size())), &curl_free);
  if (!escaped) {
    return fail(CoreError::other("out of memory while encoding a resource id"));
  }
  return std::string(escaped.get());
}

}  // namespace tovrel::api
