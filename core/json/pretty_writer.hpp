#pragma once
// A JSON text with two-space indentation written piece by piece, laid out as nlohmann's dump(2)
// lays it out ("key": value, one member or element per line, "{}" and "[]" when empty), for the
// files a person may open; members stay in the order they are written. Strings are escaped as
// to_compact_json escapes them, integers written in plain decimal. The calls are CompactWriter's,
// so that json::encode writes either form.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"

namespace tovrel::json {

class PrettyWriter {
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

  // The text, or the first failure: a string that is not valid UTF-8 gives Other with the
  // writer's text, e.g. "invalid UTF-8 byte at index 0: 0xFF".
  Result<std::string> finish() &&;
  // The same, but a failure is the library's whole message, e.g.
  // "[json.exception.type_error.316] invalid UTF-8 byte at index 0: 0xFF".
  std::expected<std::string, std::string> finish_with_library_message() &&;

 private:
  void before_value();
  void close(char bracket);
  void quoted(std::string_view text);

  std::string out_;
  std::vector<bool> has_items_;  // one per open object or array
  bool after_key_ = false;
  std::optional<std::string> failure_;  // the library's message
};

}  // namespace tovrel::json
