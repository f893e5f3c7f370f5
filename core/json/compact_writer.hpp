#pragma once
// JSON text written piece by piece, for state files whose members must appear in a fixed order
// (nlohmann::json would sort them): strings escaped as to_compact_json escapes them, integers in
// plain decimal. CompactWriter writes no white space; PrettyWriter lays the text out as
// nlohmann's dump(2) does ("key": value, one member or element per line, "{}" and "[]" when
// empty), for the files a person may open. Both have the same calls, so that json::encode writes
// either form.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"

namespace tovrel::json {

class JsonTextWriter {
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

 protected:
  explicit JsonTextWriter(bool pretty) : pretty_(pretty) {}

  std::string out_;
  std::optional<std::string> failure_;  // the library's message

 private:
  void before_value();
  void close(char bracket);

  const bool pretty_;
  std::vector<bool> has_items_;  // one per open object or array
  bool after_key_ = false;
};

class CompactWriter : public JsonTextWriter {
 public:
  CompactWriter() : JsonTextWriter(false) {}
};

class PrettyWriter : public JsonTextWriter {
 public:
  PrettyWriter() : JsonTextWriter(true) {}

  // finish, but a failure is the library's whole message, e.g.
  // "[json.exception.type_error.316] invalid UTF-8 byte at index 0: 0xFF".
  std::expected<std::string, std::string> finish_with_library_message() &&;
};

// The member "version" with its number; written first, so that a reader can tell the format
// before it reads anything else.
void write_version_field(CompactWriter& writer, std::uint8_t version);

}  // namespace tovrel::json
