#include "core/json/compact_writer.hpp"

#include <charconv>
#include <iterator>
#include <utility>

#include "core/json/compact_json.hpp"

namespace tovrel::json {

void JsonTextWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_items_.empty()) {
    if (has_items_.back()) {
      out_ += ',';
    }
    if (pretty_) {
      out_ += '\n';
      out_.append(2 * has_items_.size(), ' ');
    }
    has_items_.back() = true;
  }
}

void JsonTextWriter::close(char bracket) {
  // A pretty object or array that holds something closes on a line of its own; an empty one
  // stays "{}" or "[]".
  if (pretty_ && has_items_.back()) {
    out_ += '\n';
    out_.append(2 * (has_items_.size() - 1), ' ');
  }
  out_ += bracket;
  has_items_.pop_back();
}

void JsonTextWriter::begin_object() {
  before_value();
  out_ += '{';
  has_items_.push_back(false);
}

void JsonTextWriter::end_object() {
  close('}');
}

void JsonTextWriter::begin_array() {
  before_value();
  out_ += '[';
  has_items_.push_back(false);
}

void JsonTextWriter::end_array() {
  close(']');
}

void JsonTextWriter::key(std::string_view name) {
  string(name);
  out_ += pretty_ ? ": " : ":";
  after_key_ = true;
}

namespace {

// Printable ASCII other than the quote and the backslash: written as it is by every escaping
// rule, so such a string needs no library call, no copy and no validation.
bool is_plain_text(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7E || c == '"' || c == '\\') {
      return false;
    }
  }
  return true;
}

}  // namespace

void JsonTextWriter::string(std::string_view value) {
  before_value();
  if (is_plain_text(value)) {
    out_ += '"';
    out_ += value;
    out_ += '"';
    return;
  }
  // One escaping rule for every file the program writes: the one of to_compact_json.
  auto text = quote_checked(value);
  if (!text) {
    if (!failure_) {
      failure_ = std::move(text.error());
    }
    return;
  }
  out_ += *text;
}

void JsonTextWriter::unsigned_number(std::uint64_t value) {
  before_value();
  char digits[24];
  const auto written = std::to_chars(std::begin(digits), std::end(digits), value);
  out_.append(digits, written.ptr);
}

void JsonTextWriter::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}

void JsonTextWriter::null() {
  before_value();
  out_ += "null";
}

Result<std::string> JsonTextWriter::finish() && {
  if (failure_) {
    return fail(untagged_failure(std::move(*failure_)));
  }
  return std::move(out_);
}

std::expected<std::string, std::string> PrettyWriter::finish_with_library_message() && {
  if (failure_) {
    return std::unexpected(std::move(*failure_));
  }
  return std::move(out_);
}

void write_version_field(CompactWriter& writer, std::uint8_t version) {
  writer.key("version");
  writer.unsigned_number(version);
}

}  // namespace tovrel::json
