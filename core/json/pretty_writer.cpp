/*
 * Writes the indented layout one call at a time. has_items_ records, for each open container,
 * whether it holds an item yet, which tells before_value whether a comma is due. before_value also
 * writes the newline and indentation. after_key_ lets a member's value follow its key on the same
 * line. The first escaping failure is kept, and either finish returns it.
 */
#include "core/json/pretty_writer.hpp"

#include <charconv>
#include <iterator>
#include <utility>

#include "core/json/compact_json.hpp"

namespace tovrel::json {

void PrettyWriter::before_value() {
  // A value right after its key stays on the key's line, as in "a": 1, and adds no comma.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // At top level nothing precedes a value. Inside a container each item goes on its own line, two
  // spaces per open level, so an item at depth 2 gets four spaces.
  if (!has_items_.empty()) {
    if (has_items_.back()) {
      out_ += ',';
    }
    out_ += '\n';
    out_.append(2 * has_items_.size(), ' ');
    // key passes through here too, so a member is counted at its key.
    has_items_.back() = true;
  }
}

void PrettyWriter::close(char bracket) {
  // An empty object or array closes on its own line's end: "{}", "[]".
  if (has_items_.back()) {
    out_ += '\n';
    // The closing bracket goes back to its opener's indentation, one level less than the items.
    out_.append(2 * (has_items_.size() - 1), ' ');
  }
  out_ += bracket;
  has_items_.pop_back();
}

void PrettyWriter::begin_object() {
  before_value();
  out_ += '{';
  has_items_.push_back(false);
}

void PrettyWriter::end_object() {
  close('}');
}

void PrettyWriter::begin_array() {
  before_value();
  out_ += '[';
  has_items_.push_back(false);
}

void PrettyWriter::end_array() {
  close(']');
}

void PrettyWriter::quoted(std::string_view text) {
  // One escaping rule for every file the program writes: the one of to_compact_json.
  auto q = quote_checked(text);
  if (!q) {
    // Only the first failure is kept; a later one leaves its string out and is not recorded.
    if (!failure_) {
      failure_ = std::move(q.error());
    }
    return;
  }
  out_ += *q;
}

void PrettyWriter::key(std::string_view name) {
  before_value();
  quoted(name);
  out_ += ": ";
  after_key_ = true;
}

void PrettyWriter::string(std::string_view value) {
  before_value();
  quoted(value);
}

void PrettyWriter::unsigned_number(std::uint64_t value) {
  before_value();
  // The 20 digits of 2^64-1 fit in 24 chars, so to_chars cannot run out of room.
  char digits[24];
  const auto written = std::to_chars(std::begin(digits), std::end(digits), value);
  out_.append(digits, written.ptr);
}

void PrettyWriter::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}

void PrettyWriter::null() {
  before_value();
  out_ += "null";
}

Result<std::string> PrettyWriter::finish() && {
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

}  // namespace tovrel::json
