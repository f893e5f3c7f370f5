#pragma once
// What may stand for an id inside a request path.

#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace tovrel::api {

// 1-128 bytes, each an ASCII letter, digit, "_" or "-"; otherwise Other "Invalid resource id.".
VoidResult check_resource_id(std::string_view id);

// An id the service handed out, written as exactly one path segment: unreserved characters
// (letters, digits, "-", ".", "_", "~") stay, every other byte is percent-encoded, so a well-formed
// id goes out unchanged. The empty id, "." and ".." fail with Other "Invalid resource id.".
Result<std::string> encode_path_segment(std::string_view id);

}  // namespace tovrel::api
