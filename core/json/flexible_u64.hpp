#pragma once
// `V`: the lenient unsigned 64-bit number that the service uses for sizes and counts. Read, in
// this order, as an integer JSON number from 0 to 2^64-1; as a JSON string of decimal digits
// (white space around it and one leading "+" allowed); or as any other JSON number, cut to an
// integer with saturation (a fraction is dropped, a negative number gives 0, 2^64 and above give
// 2^64-1).

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "core/base/error.hpp"
#include "core/json/reader.hpp"

namespace tovrel::json {

// The codec of a `V` field: `.field<json::V>("fileSize", &Rec::fileSize)` on a std::uint64_t or
// std::optional<std::uint64_t> member.
struct V {
  static DecodeStatus decode(Reader& r, std::uint64_t& out);
};

// The text reading of a `V` string, without the error wrapping: the reason of a failure, e.g.
// "invalid digit found in string".
std::expected<std::uint64_t, std::string_view> parse_u64_text(std::string_view s);

// A whole JSON document (or a parsed value) that is one `V`.
Result<std::uint64_t> read_flexible_u64(std::string_view json_text);
Result<std::uint64_t> read_flexible_u64(const nlohmann::json& value);

}  // namespace tovrel::json
