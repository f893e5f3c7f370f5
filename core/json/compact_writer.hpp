#pragma once
// A compact JSON text written piece by piece, for state files whose members must appear in a
// fixed order (nlohmann::json would sort them): no white space, strings escaped as
// to_compact_json escapes them, integers in plain decimal.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"

namespace tovrel::json {

class CompactWriter {
 public:
  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The name of the next member of the innermost open object; its value follows.
  void key(std::string_view name);
  void string(std::string_view value);
  void unsigned_number(std::uint64_t value);
  void boolean(bool value);
  void null();
  // Whether the innermost open object or array already holds a member or an element.
  bool has_member() const { return !has_items_.empty() && has_items_.back(); }

  // The text, or the first failure: a string that is not valid UTF-8 gives Other with the
  // writer's text, e.g. "invalid UTF-8 byte at index 0: 0xFF".
  Result<std::string> finish() &&;

 private:
  void before_value();

  std::string out_;
  std::vector<bool> has_items_;  // one per open object or array
  bool after_key_ = false;
  std::optional<CoreError> failure_;
};

// The member "version" with its number; written first, so that a reader can tell the format
// before it reads anything else.
void write_version_field(CompactWriter& writer, std::uint8_t version);

}  // namespace tovrel::json
