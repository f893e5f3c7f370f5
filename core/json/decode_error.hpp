#pragma once
// A decoding failure as the record readers produce it: the message and the text offset at which
// the reader stopped. The offset becomes "at line {} column {}" once the text is known.

#include <cstddef>
#include <expected>
#include <string>

namespace tovrel::json {

inline constexpr std::size_t kNoOffset = static_cast<std::size_t>(-1);

struct DecodeError {
  std::string message;
  std::size_t offset = kNoOffset;  // kNoOffset: no position (a parsed tree)
};

using DecodeStatus = std::expected<void, DecodeError>;

}  // namespace tovrel::json
