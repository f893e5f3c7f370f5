#pragma once
// The cursor that decoders pull tokens from, and the wording of every decoding failure.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "core/json/decode_error.hpp"
#include "core/json/token_stream.hpp"

namespace tovrel::json {

class Reader {
 public:
  explicit Reader(const TokenStream& tokens) : tokens_(tokens) {}

  const Token& peek() const { return tokens_.at(index_); }
  // Moves past the current token; End and Error are never passed.
  void advance();
  // The token that starts the next value, or the syntax error found there.
  std::expected<const Token*, DecodeError> peek_value() const;

  std::string_view string_of(const Token& t) const { return tokens_.string_of(t); }
  std::uint64_t unsigned_of(const Token& t) const { return tokens_.unsigned_of(t); }
  std::int64_t signed_of(const Token& t) const { return tokens_.signed_of(t); }
  double float_of(const Token& t) const { return tokens_.float_of(t); }
  // Offset just after the last token moved past.
  std::size_t last_end() const { return last_end_; }

  // Moves past one whole value, whatever it holds.
  DecodeStatus skip_value();
  // After the top-level value: nothing but white space may follow.
  DecodeStatus expect_end() const;

  // While a record that can carry secrets is being read, failures describe strings without
  // quoting them.
  bool redacting() const { return redact_depth_ > 0; }
  class RedactScope {
   public:
    RedactScope(Reader& r, bool on) : r_(r), on_(on) { r_.redact_depth_ += on_ ? 1 : 0; }
    ~RedactScope() { r_.redact_depth_ -= on_ ? 1 : 0; }
    RedactScope(const RedactScope&) = delete;
    RedactScope& operator=(const RedactScope&) = delete;

   private:
    Reader& r_;
    bool on_;
  };

  // How a found value is named in failures: "null", "boolean `true`", "integer `5`",
  // "floating point `2.5`", "string \"abc\"" (redacted: "a string"), "sequence", "map".
  std::string describe(const Token& t) const;

  // "invalid type: {found}, expected {expected}"
  DecodeError invalid_type(const Token& found, std::string_view expected) const;
  // "invalid value: {found}, expected {expected}"
  DecodeError invalid_value(const Token& found, std::string_view expected) const;
  // A failure of the decoder's own wording, placed just after the given token.
  DecodeError custom(std::string message, const Token& after) const;
  // A failure placed at the end of what has been read so far.
  DecodeError custom_here(std::string message) const;
  DecodeError syntax_error(const Token& error) const;
  DecodeError missing_field(std::string_view field, const Token& end_of_object) const;
  DecodeError duplicate_field(std::string_view field, const Token& key) const;
  DecodeError invalid_length(std::size_t found, std::string_view expected,
                             const Token& end_of_array) const;
  // An array holds more values than its record has fields.
  DecodeError trailing_characters() const;

 private:
  std::size_t offset_of_found(const Token& t) const;
  std::size_t skip_white_space(std::size_t offset) const;

  const TokenStream& tokens_;
  std::size_t index_ = 0;
  std::size_t last_end_ = kNoOffset;
  int redact_depth_ = 0;
};

}  // namespace tovrel::json
