#pragma once
// A JSON document as a flat list of tokens in document order. From text, every token carries the
// offset just after it, so a decoder can say where it stopped; a malformed text ends in an Error
// token at the place of the fault, so the decoder meets it exactly where a streaming reader
// would. From a parsed tree the tokens carry no offsets.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/decode_error.hpp"

namespace tovrel::json {

enum class TokenKind : std::uint8_t {
  Null,
  True,
  False,
  Unsigned,  // a non-negative integer that fits 64 bits
  Signed,    // a negative integer that fits 64 bits
  Float,     // any other number
  String,
  Key,
  BeginObject,
  EndObject,
  BeginArray,
  EndArray,
  End,    // the document ended after its one value
  Error,  // the text is malformed here; its string is the reader's message
};

struct Token {
  TokenKind kind = TokenKind::End;
  std::size_t end = kNoOffset;  // text offset just after the token (Error: where reading stopped)
  std::uint64_t bits = 0;       // number payload, or the arena offset of a string
  std::size_t size = 0;         // length of a string in the arena
};

class TokenStream {
 public:
  // Nesting deeper than this is refused, so that no later walk of the value can exhaust the stack.
  static constexpr std::size_t kMaxDepth = 128;

  // The text must outlive the stream: positions are computed from it.
  static TokenStream from_text(std::string_view text);
  static TokenStream from_value(const nlohmann::json& value);

  const Token& at(std::size_t index) const { return tokens_[index]; }
  std::size_t size() const { return tokens_.size(); }

  std::string_view string_of(const Token& t) const { return {arena_.data() + t.bits, t.size}; }
  std::uint64_t unsigned_of(const Token& t) const { return t.bits; }
  std::int64_t signed_of(const Token& t) const;
  double float_of(const Token& t) const;

  bool has_positions() const { return from_text_; }
  std::string_view source() const { return source_; }

  // The error's message, followed by " at line {} column {}" when it has a position. Lines count
  // from 1; the column is the number of bytes before the offset on its line.
  std::string describe(const DecodeError& error) const;

 private:
  friend class TextTokenizer;
  friend class TreeTokenizer;

  void push(TokenKind kind, std::size_t end, std::uint64_t bits = 0, std::size_t size = 0) {
    tokens_.push_back(Token{kind, end, bits, size});
  }
  void push_string(TokenKind kind, std::size_t end, std::string_view s);

  std::vector<Token> tokens_;
  std::string arena_;
  std::string_view source_;
  bool from_text_ = false;
};

}  // namespace tovrel::json
